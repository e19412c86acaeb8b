// A WebRTC peer connection carrying data channels only: ICE (libnice), DTLS
// 1.2 (OpenSSL) and SCTP (usrsctp), negotiated by one offer/answer exchange
// without trickled candidates.
//
// Use: create; register callbacks; either set the peer's offer and create
// an answer, or create channels and an offer; obtain gatheringComplete()
// before setting the local description (which starts gathering); wait for
// it (with a cap) and hand localDescription() to the peer.
//
// Threads: every method may be called from any thread, including from
// inside callbacks. Callbacks run on this connection's own executor thread,
// one at a time, in the order of the events: never on the network thread,
// so a callback that blocks stalls only this connection.
//
// States follow browsers: new -> connecting -> connected, then possibly
// disconnected (and back), failed (ICE or DTLS failure, a DTLS handshake
// not finished 16 s after it began, a certificate that does not match the
// signalled fingerprint, an SCTP association that does not come up, or a
// peer silent for 20 s: SctpTransport::kSilenceLimit)
// and closed (our close(), or the peer's DTLS close_notify or SCTP
// shutdown/abort). Each change is reported once. On failed and closed the
// state is reported first, then every channel closes.
//
// Dropping the last reference closes the connection. After closed, the
// callbacks are released, breaking any reference cycles they held.
#ifndef ZB_RTC_PEER_CONNECTION_H_
#define ZB_RTC_PEER_CONNECTION_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "rtc/api.h"
#include "rtc/data_channel.h"
#include "rtc/types.h"

namespace zb::rtc {

class Connection;

class PeerConnection {
 public:
  // Fails with a readable text for an ICE server URL that cannot be parsed.
  // Every server whose name resolves counts for STUN: the description
  // carries a server-reflexive candidate when any of them answers.
  static Result<std::shared_ptr<PeerConnection>> create(Api& api, const std::vector<IceServer>& servers);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  void onStateChange(std::function<void(PeerState)> fn);
  // Called once for each channel the peer opens; the channel is open.
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn);

  // Applies the peer's offer or answer and the candidates in it. Refuses a
  // description that cannot be parsed, lacks a data-channel section, ICE
  // credentials or a sha-256 fingerprint, or does not fit the signalling
  // state (a second answer, say). Renegotiation, provisional answers and
  // rollback are not supported.
  Error setRemoteDescription(const SessionDescription& d);
  // An offer always has a data-channel section, with or without channels.
  Result<SessionDescription> createOffer();
  Result<SessionDescription> createAnswer();
  // Raised when gathering has finished (or the connection closed).
  std::shared_ptr<Signal> gatheringComplete();
  // Takes a description returned by createOffer or createAnswer, unchanged,
  // and starts gathering.
  Error setLocalDescription(const SessionDescription& d);
  // The applied local description with every candidate gathered so far,
  // and a=end-of-candidates once gathering has finished. Empty before one
  // was set.
  SessionDescription localDescription();

  // A reliable, ordered channel, negotiated in-band; it opens once the
  // connection is up.
  Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label);
  // An error until ICE has selected a pair.
  Result<CandidatePair> selectedCandidatePair();

  // Closes every channel (their close callbacks run) and the connection,
  // whose state becomes closed. Harmless when repeated.
  void close();
  // Why the connection failed; empty unless it did.
  std::string failureReason();

 private:
  explicit PeerConnection(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  const std::shared_ptr<Connection> conn_;
};

}  // namespace zb::rtc

#endif  // ZB_RTC_PEER_CONNECTION_H_
