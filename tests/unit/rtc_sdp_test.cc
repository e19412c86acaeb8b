/*
 * Checks the SDP reader and writer and the STUN URL code against fixed texts, without any
 * connection. Two sample offers, one in the current data channel form and one in the legacy form,
 * are the base, and many refusal cases cut, swap or append a line of the current one. Other tests
 * carry a parsed offer into a written answer or read written text back, so reader and writer hold
 * each other to one spelling. The STUN tests go from single URLs to the address list of several
 * servers.
 */
#include "rtc/sdp.h"

#include <gtest/gtest.h>

#include "rtc/ice_server.h"

namespace zb::rtc {
namespace {

// Thirty-two byte pairs, the length of a SHA-256 digest, in the upper-case colon form that
// fingerprintText has to give back. It must stay above the sample offers: they are built from it
// during static initialization, which runs in order of definition.
const std::string kFp =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

// A browser-style offer: current section form, credentials in the section.
const std::string kCurrent =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\na=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 " + kFp + "\r\na=setup:actpass\r\na=mid:0\r\n"
    "a=sctp-port:5000\r\na=max-message-size:262144\r\n";

// aiortc 1.4's form, LF line ends, credentials and fingerprint at session
// level, full candidate list.
const std::string kLegacy =
    "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\na=group:BUNDLE 0\n"
    "a=ice-ufrag:wxyz\na=ice-pwd:pwdpwdpwdpwdpwdpwdpwdp\na=fingerprint:sha-256 " + kFp + "\n"
    "m=application 41234 DTLS/SCTP 5000\nc=IN IP4 10.231.0.1\na=mid:0\na=sctpmap:5000 webrtc-datachannel 65535\n"
    "a=max-message-size:65536\na=setup:active\n"
    "a=candidate:a1 1 udp 2130706431 10.231.0.1 41234 typ host\n"
    "a=candidate:a2 1 udp 1694498815 192.0.2.7 5555 typ srflx raddr 10.231.0.1 rport 41234\n"
    "a=candidate:a3 1 tcp 1518280447 10.231.0.1 9 typ host tcptype active\n"
    "a=candidate:a4 1 udp 2130706431 0c3e5e63-1f6c-4d0e-9f7b-1b5f0ad3c2aa.local 50000 typ host\n"
    "a=candidate:a5 2 udp 2130706430 10.231.0.1 41235 typ host\n"
    "a=end-of-candidates\n";

// Swaps the first match and returns the text unchanged when there is none. A refusal case whose
// search text no longer fits the sample then parses a valid offer and fails at ASSERT_FALSE.
std::string replaced(std::string s, const std::string& what, const std::string& with) {
  std::size_t at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
  return s;
}

// Pass the line with its CRLF, or an empty line stays behind in the description.
std::string without(const std::string& s, const std::string& line) { return replaced(s, line, ""); }

TEST(RtcSdp, ReadsTheCurrentForm) {
  auto d = parseDescription(kCurrent);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->iceUfrag, "abcd");
  EXPECT_EQ(d->icePwd, "0123456789012345678901");
  ASSERT_EQ(d->fingerprints.size(), 1u);
  EXPECT_EQ(fingerprintText(d->fingerprints[0]), kFp);
  EXPECT_EQ(d->setup, DtlsSetup::ActPass);
  EXPECT_FALSE(d->legacySctp);
  EXPECT_EQ(d->sctpPort, 5000);
  EXPECT_EQ(d->maxMessageSize, 262144u);
  EXPECT_TRUE(d->bundled);
  // The offer trickles its candidates, so an empty list is a valid result and not an error.
  EXPECT_TRUE(d->candidates.empty());
  EXPECT_FALSE(d->endOfCandidates);
}

// Session-level values have to reach the data section, which has no credentials or fingerprint of
// its own, and a bare LF has to end a line as CRLF does.
TEST(RtcSdp, ReadsTheLegacyFormAndKeepsOnlyUsableCandidates) {
  auto d = parseDescription(kLegacy);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->iceUfrag, "wxyz");
  EXPECT_EQ(d->setup, DtlsSetup::Active);
  EXPECT_TRUE(d->legacySctp);
  EXPECT_EQ(d->sctpPort, 5000);
  EXPECT_EQ(d->maxMessageSize, 65536u);
  ASSERT_EQ(d->candidates.size(), 2u);  // no TCP, no ".local", no component 2
  EXPECT_EQ(d->candidates[0].foundation, "a1");
  EXPECT_EQ(d->candidates[0].address, "10.231.0.1");
  EXPECT_EQ(d->candidates[0].port, 41234);
  EXPECT_EQ(d->candidates[0].type, "host");
  EXPECT_EQ(d->candidates[1].type, "srflx");
  EXPECT_EQ(d->candidates[1].relatedAddress, "10.231.0.1");
  EXPECT_EQ(d->candidates[1].relatedPort, 41234);
  EXPECT_TRUE(d->endOfCandidates);
}

// Three sections: audio, an application section rejected by its port 0, and the usable one. The
// credentials "no" of the audio section must not leak into the result, while the session-level
// fingerprint has to serve the data section.
TEST(RtcSdp, SkipsMediaSectionsAndRemembersThemForTheAnswer) {
  std::string sdp =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE a v d\r\n"
      "a=fingerprint:sha-256 " + kFp + "\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\na=mid:a\r\na=ice-ufrag:no\r\na=ice-pwd:no\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:v\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:d\r\na=ice-ufrag:good\r\n"
      "a=ice-pwd:goodgoodgoodgoodgoodgo\r\na=setup:passive\r\n";
  auto d = parseDescription(sdp);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->iceUfrag, "good");
  // Counted from 0 with the skipped sections included: audio is 0, the rejected one 1, this one 2.
  EXPECT_EQ(d->dataSection, 2u);
  EXPECT_EQ(d->setup, DtlsSetup::Passive);
  EXPECT_EQ(d->maxMessageSize, 65536u);  // absent means 64 KiB
  ASSERT_EQ(d->sections.size(), 3u);
  EXPECT_EQ(d->sections[0].media, "audio");
  EXPECT_EQ(d->sections[0].formats, "111 0");

  LocalDescription answer;
  answer.iceUfrag = "ufrg";
  answer.icePwd = "pwdpwdpwdpwdpwdpwdpwdp";
  answer.setup = DtlsSetup::Active;
  answer.sections = d->sections;
  answer.dataSection = d->dataSection;
  answer.bundled = d->bundled;
  std::string written = writeDescription(answer);
  // A section not taken is still written, with its protocol, formats and mid kept and its port
  // changed from 9 to 0; leaving it out would shift the sections after it against the offer.
  EXPECT_NE(written.find("m=audio 0 UDP/TLS/RTP/SAVPF 111 0\r\nc=IN IP4 0.0.0.0\r\na=mid:a\r\n"), std::string::npos)
      << written;
  EXPECT_NE(written.find("m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:v\r\n"),
            std::string::npos)
      << written;
  // The offer bundled a, v and d; the refused sections leave the group.
  EXPECT_NE(written.find("a=group:BUNDLE d\r\n"), std::string::npos) << written;
  // This also ties down the order of the two lines: swapping them in the writer breaks the search.
  EXPECT_NE(written.find("a=setup:active\r\na=mid:d\r\n"), std::string::npos) << written;
}

TEST(RtcSdp, RefusesDescriptionsItCannotUse) {
  struct Case {
    const char* what;
    std::string sdp;
    const char* error;
  };
  // Lines appended to kCurrent land in its data section, the last one. A malformed line refuses
  // the offer even after a good one: the short sha-256 fingerprint follows a valid one. A sha-1
  // line instead counts as absent, whatever its length. Port 70000 fails for being above 65535.
  const std::vector<Case> cases = {
      {"empty", "", "empty"},
      {"not SDP", "hello world", "not an SDP line"},
      {"upper-case type letter", "V=0\r\n" + kCurrent, "not an SDP line"},
      {"no data section", without(kCurrent, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"),
       "no data channel section"},
      {"data section rejected", replaced(kCurrent, "m=application 9 ", "m=application 0 "), "no data channel section"},
      {"TCP data section", "v=0\r\nm=application 9 TCP/DTLS/SCTP webrtc-datachannel\r\n", "no data channel section"},
      {"no ufrag", without(kCurrent, "a=ice-ufrag:abcd\r\n"), "no ICE credentials"},
      {"no pwd", without(kCurrent, "a=ice-pwd:0123456789012345678901\r\n"), "no ICE credentials"},
      {"no fingerprint", without(kCurrent, "a=fingerprint:sha-256 " + kFp + "\r\n"), "no sha-256 fingerprint"},
      {"sha-1 only", without(kCurrent, "a=fingerprint:sha-256 " + kFp + "\r\n") + "a=fingerprint:sha-1 AB:CD\r\n",
       "no sha-256 fingerprint"},
      {"short fingerprint", kCurrent + "a=fingerprint:sha-256 AB:CD\r\n", "malformed sha-256 fingerprint"},
      {"bad setup", kCurrent + "a=setup:holdconn\r\n", "a=setup"},
      {"bad sctp port", kCurrent + "a=sctp-port:http\r\n", "a=sctp-port"},
      {"short media line", "v=0\r\nm=application 9\r\n", "malformed media line"},
      {"bad candidate", kCurrent + "a=candidate:1 1 udp 100 10.0.0.1 70000 typ host\r\n", "malformed candidate"},
      {"candidate without typ", kCurrent + "a=candidate:1 1 udp 100 10.0.0.1 7000 host\r\n", "malformed candidate"},
  };
  for (const Case& c : cases) {
    auto d = parseDescription(c.sdp);
    ASSERT_FALSE(d.ok()) << c.what;
    EXPECT_NE(d.error().text().find(c.error), std::string::npos) << c.what << ": " << d.error().text();
  }
}

// What we write, we read back; and in the spelling of the offer.
TEST(RtcSdp, WrittenDescriptionsReadBack) {
  for (bool legacy : {false, true}) {
    LocalDescription l;
    l.sessionId = 42;
    l.iceUfrag = "ufrg";
    l.icePwd = "pwdpwdpwdpwdpwdpwdpwdp";
    l.fingerprint[0] = 0xab;
    l.setup = DtlsSetup::Passive;
    l.sections = {dataSectionLine("x", legacy, 5000)};
    l.legacySctp = legacy;
    l.candidates = {{"1", 2015363327, "10.231.0.1", 40000, "host", "", 0},
                    {"2", 1677729535, "192.0.2.1", 40001, "srflx", "10.231.0.1", 40000}};
    l.endOfCandidates = true;
    std::string sdp = writeDescription(l);
    // Port 9 is a placeholder here; the usable ports, 40000 and 40001, stand in the candidates.
    EXPECT_NE(sdp.find(legacy ? "m=application 9 DTLS/SCTP 5000\r\n" : "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"),
              std::string::npos)
        << sdp;
    auto d = parseDescription(sdp);
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(d->legacySctp, legacy);
    EXPECT_EQ(d->iceUfrag, l.iceUfrag);
    EXPECT_EQ(d->fingerprints, std::vector<Digest>{l.fingerprint});
    EXPECT_EQ(d->setup, DtlsSetup::Passive);
    // The test sets no size, and a missing line would read as 65536, so 262144 shows that the
    // writer put the line in.
    EXPECT_EQ(d->maxMessageSize, 262144u);
    ASSERT_EQ(d->candidates.size(), 2u);
    EXPECT_EQ(d->candidates[1].relatedPort, 40000);
    EXPECT_TRUE(d->endOfCandidates);
    EXPECT_TRUE(d->bundled);
  }
}

TEST(RtcStunUrl, ParsesHostsPortsAndBrackets) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
    std::uint16_t port;
  };
  // 3478 is filled in where the URL names no port. A given port must be digits from 1 to 65535, so
  // 0, 65536 and 12ab are refused. An IPv6 address needs brackets, as its colons could be taken
  // for the one before a port. The scheme must be lower case.
  const std::vector<Case> cases = {
      {"stun:stun.example.org", "stun.example.org", 3478},
      {"stun:10.231.0.1:19302", "10.231.0.1", 19302},
      {"stun:[2001:db8::1]", "2001:db8::1", 3478},
      {"stun:[2001:db8::1]:3479", "2001:db8::1", 3479},
      {"stun:host.example?transport=udp", "host.example", 3478},
      {"stun:", nullptr, 0},
      {"stun:host:", nullptr, 0},
      {"stun:host:0", nullptr, 0},
      {"stun:host:65536", nullptr, 0},
      {"stun:host:12ab", nullptr, 0},
      {"stun:2001:db8::1", nullptr, 0},
      {"stun:[2001:db8::1", nullptr, 0},
      {"stun:[not-v6]", nullptr, 0},
      {"stun:[::1]x", nullptr, 0},
      {"stun:bad host", nullptr, 0},
      {"turn:turn.example.org", nullptr, 0},
      {"STUN:stun.example.org", nullptr, 0},
  };
  for (const Case& c : cases) {
    auto ep = parseStunUrl(c.url);
    if (c.host == nullptr) {
      ASSERT_FALSE(ep.ok()) << c.url;
      EXPECT_NE(ep.error().text().find(c.url), std::string::npos) << ep.error().text();
      continue;
    }
    ASSERT_TRUE(ep.ok()) << c.url << ": " << ep.error().text();
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
  }
}

TEST(RtcStunUrl, EveryServerCountsOnceAsAnAddress) {
  auto none = resolveStunServers({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Names are resolved from the hosts file here; nothing leaves the machine.
  auto named = resolveStunServers({{{"stun:localhost:4000", "stun:[::1]"}}});
  ASSERT_TRUE(named.ok()) << named.error().text();
  ASSERT_EQ(named->size(), 2u);
  // Either loopback address will do, since the machine's hosts file decides the family.
  EXPECT_TRUE((*named)[0].host == "127.0.0.1" || (*named)[0].host == "::1") << (*named)[0].host;
  EXPECT_EQ((*named)[0].port, 4000);
  EXPECT_EQ((*named)[1].host, "::1");
  EXPECT_EQ((*named)[1].port, 3478);
  auto twice = resolveStunServers({{{"stun:10.231.0.1"}}, {{"stun:10.231.0.2", "stun:10.231.0.1:3478"}}});
  ASSERT_TRUE(twice.ok()) << twice.error().text();
  ASSERT_EQ(twice->size(), 2u);
  EXPECT_EQ((*twice)[0].host, "10.231.0.1");
  EXPECT_EQ((*twice)[1].host, "10.231.0.2");
}

}  // namespace
}  // namespace zb::rtc
