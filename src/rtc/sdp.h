// Session descriptions for data-only connections: reading a peer's offer or
// answer into the few facts the transports need, and writing ours.
//
// Two spellings of the data-channel section exist and both are read: the
// current "UDP/DTLS/SCTP webrtc-datachannel" with a=sctp-port, and the older
// "DTLS/SCTP <port>" with a=sctpmap (still offered by some stacks). An answer
// is written in the spelling of the offer it answers.
//
// Pure functions of their arguments; any thread.
#ifndef ZB_RTC_SDP_H_
#define ZB_RTC_SDP_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace zb::rtc {

struct IceCandidate {
  std::string foundation;
  std::uint32_t priority = 0;
  std::string address;  // an IP literal, or a name in RemoteDescription::namedCandidates
  std::uint16_t port = 0;
  std::string type;  // "host", "srflx", "prflx" or "relay"
  std::string relatedAddress;  // empty when absent
  std::uint16_t relatedPort = 0;
};

// The a=setup attribute: which side starts the DTLS handshake.
enum class DtlsSetup { ActPass, Active, Passive };

// One m= line, kept so that an answer can reject the sections it does not
// take, in the offer's order.
struct MediaLine {
  std::string media;
  std::string proto;
  std::string formats;
  std::string mid;  // empty when the section has none
};

// What a peer's description says about its data-channel section; ICE
// credentials, fingerprints and setup are taken from the section or, when it
// has none, from the session level.
struct RemoteDescription {
  std::string iceUfrag;
  std::string icePwd;
  std::vector<Digest> fingerprints;  // the sha-256 ones; never empty
  DtlsSetup setup = DtlsSetup::Active;
  std::vector<MediaLine> sections;  // every m= line, in order
  std::size_t dataSection = 0;  // index into sections
  bool bundled = false;  // the data section's mid is in an a=group:BUNDLE
  bool legacySctp = false;
  std::uint16_t sctpPort = 5000;
  std::uint64_t maxMessageSize = 65536;  // 0 means no limit
  // Only candidates this stack can use: UDP, component 1, an IP address.
  // TCP candidates are left out.
  std::vector<IceCandidate> candidates;
  // UDP host candidates of component 1 whose address is a multicast DNS
  // name ("<uuid>.local"), as browsers hide their addresses; usable once
  // the name is looked up.
  std::vector<IceCandidate> namedCandidates;
  bool endOfCandidates = false;
};

// Everything needed to write our description.
struct LocalDescription {
  std::uint64_t sessionId = 0;
  std::string iceUfrag;
  std::string icePwd;
  Digest fingerprint{};
  DtlsSetup setup = DtlsSetup::ActPass;
  // The sections to write; all but dataSection are written rejected (port 0).
  std::vector<MediaLine> sections;
  std::size_t dataSection = 0;
  bool bundled = true;
  bool legacySctp = false;
  std::uint16_t sctpPort = 5000;
  std::uint64_t maxMessageSize = 262144;
  std::vector<IceCandidate> candidates;
  bool endOfCandidates = false;
};

// Reads a description; lines may end in CRLF or LF. Refuses, with a readable
// text, one that is not SDP, that has no usable data-channel section, no ICE
// credentials or no sha-256 fingerprint, or a malformed attribute the stack
// relies on.
Result<RemoteDescription> parseDescription(std::string_view sdp);

// Writes a description with CRLF line ends.
std::string writeDescription(const LocalDescription& d);

// "AB:CD:..." as SDP writes fingerprints.
std::string fingerprintText(const Digest& d);

// The data-channel section line of our own offers.
MediaLine dataSectionLine(const std::string& mid, bool legacySctp, std::uint16_t sctpPort);

}  // namespace zb::rtc

#endif  // ZB_RTC_SDP_H_
