// The offer/answer books on their own, without transports: which side
// becomes the DTLS client for each a=setup a peer may write, what an answer
// takes over from the offer, and that a refused step changes nothing. The
// refusals of descriptions out of turn are tested on whole connections
// (rtc_connection_test.cc).
#include "rtc/signaling.h"

#include <gtest/gtest.h>

#include <string>

namespace zb::rtc {
namespace {

// Our own parts, as the connection fills them in.
LocalDescription ours(DtlsSetup setup) {
  LocalDescription l;
  l.sessionId = 7;
  l.iceUfrag = "ours";
  l.icePwd = "oursoursoursoursoursou";
  l.fingerprint[0] = 0x01;
  l.setup = setup;
  return l;
}

// A description of the peer's, its data section in the current form or
// the legacy one.
SessionDescription peers(const std::string& type, DtlsSetup setup, bool legacy = false) {
  LocalDescription l;
  l.sessionId = 9;
  l.iceUfrag = "peer";
  l.icePwd = "peerpeerpeerpeerpeerpe";
  l.fingerprint[0] = 0x02;
  l.setup = setup;
  l.sections = {dataSectionLine("0", legacy, 5000)};
  l.legacySctp = legacy;
  return {type, writeDescription(l)};
}

TEST(RtcSignaling, DtlsRoleFollowsThePeersSetup) {
  struct Case {
    const char* what;
    bool weOffer;
    DtlsSetup peer;
    bool client;
  };
  const Case cases[] = {
      {"peer offers actpass", false, DtlsSetup::ActPass, true},
      {"peer offers active", false, DtlsSetup::Active, false},
      {"peer offers passive", false, DtlsSetup::Passive, true},
      {"peer answers active", true, DtlsSetup::Active, false},
      {"peer answers passive", true, DtlsSetup::Passive, true},
  };
  for (const Case& c : cases) {
    Signaling s;
    if (c.weOffer) {
      auto offer = s.createOffer(ours);
      ASSERT_TRUE(offer.ok()) << c.what;
      ASSERT_TRUE(s.applyLocal(*offer).ok()) << c.what;
      auto kind = s.applyRemote(peers("answer", c.peer));
      ASSERT_TRUE(kind.ok()) << c.what << ": " << kind.error().text();
      EXPECT_EQ(*kind, Signaling::Kind::Answer) << c.what;
    } else {
      auto kind = s.applyRemote(peers("offer", c.peer));
      ASSERT_TRUE(kind.ok()) << c.what << ": " << kind.error().text();
      EXPECT_EQ(*kind, Signaling::Kind::Offer) << c.what;
      auto answer = s.createAnswer(ours);
      ASSERT_TRUE(answer.ok()) << c.what;
      // The answer tells the peer the role we took.
      auto written = parseDescription(answer->sdp);
      ASSERT_TRUE(written.ok()) << c.what;
      EXPECT_EQ(written->setup, c.client ? DtlsSetup::Active : DtlsSetup::Passive) << c.what;
      auto applied = s.applyLocal(*answer);
      ASSERT_TRUE(applied.ok()) << c.what;
      EXPECT_EQ(*applied, Signaling::Kind::Answer) << c.what;
    }
    EXPECT_EQ(s.dtlsClient(), c.client) << c.what;
  }
}

TEST(RtcSignaling, AnswerKeepsTheFormOfTheOffer) {
  for (bool legacy : {false, true}) {
    Signaling s;
    ASSERT_TRUE(s.applyRemote(peers("offer", DtlsSetup::ActPass, legacy)).ok());
    auto answer = s.createAnswer(ours);
    ASSERT_TRUE(answer.ok());
    ASSERT_TRUE(s.applyLocal(*answer).ok());
    auto written = parseDescription(answer->sdp);
    ASSERT_TRUE(written.ok()) << answer->sdp;
    EXPECT_EQ(written->legacySctp, legacy) << answer->sdp;
    ASSERT_TRUE(s.local().has_value());
    EXPECT_EQ(writeDescription(*s.local()), answer->sdp);
    EXPECT_EQ(s.localType(), "answer");
  }
}

// A step refused for its turn must not ask for our description (the
// connection's ICE agent may be gone by then), nor move the exchange on:
// the step that fits still works afterwards.
TEST(RtcSignaling, RefusedStepsLeaveTheExchangeWhereItWas) {
  int described = 0;
  Signaling::Describe counted = [&](DtlsSetup setup) {
    ++described;
    return ours(setup);
  };
  Signaling s;
  EXPECT_FALSE(s.createAnswer(counted).ok());
  EXPECT_EQ(described, 0);

  auto offer = s.createOffer(counted);
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(s.applyLocal(*offer).ok());
  auto actpass = s.applyRemote(peers("answer", DtlsSetup::ActPass));
  ASSERT_FALSE(actpass.ok());
  EXPECT_NE(actpass.error().text().find("a=setup:active or a=setup:passive"), std::string::npos)
      << actpass.error().text();
  EXPECT_FALSE(s.remote().has_value());

  ASSERT_TRUE(s.applyRemote(peers("answer", DtlsSetup::Passive)).ok());
  described = 0;
  auto again = s.createOffer(counted);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().text().find("renegotiation"), std::string::npos) << again.error().text();
  EXPECT_EQ(described, 0);
}

}  // namespace
}  // namespace zb::rtc
