// Two stacks in one process, talking over the test namespace's interfaces.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/crypto.h"
#include "base/hex.h"
#include "rtc/sctp_transport.h"
#include "rtc/sdp.h"
#include "rtc_test_util.h"

namespace zb::rtc {
namespace {

using testing::ChannelLog;
using testing::Message;
using testing::Peer;

// a offers with one channel ("from-a"); b answers and, once connected,
// opens one of its own ("from-b"). Each side sees the other's channel.
class RtcConnected : public ::testing::Test {
 protected:
  // Two ways of opening a channel are covered: "from-a" exists before the offer is made, while
  // "from-b" is created on a peer that is already connected. A failed ASSERT here makes gtest skip
  // the test body, so the tests use the four logs without null checks.
  void SetUp() override {
    ASSERT_TRUE(a.pc && b.pc);
    auto ch = a.pc->createDataChannel("from-a");
    ASSERT_TRUE(ch.ok()) << ch.error().text();
    fromA = ChannelLog::attach(ch.value());
    Error e = testing::negotiate(*a.pc, *b.pc);
    ASSERT_TRUE(e.ok()) << e.text();
    ASSERT_TRUE(a.log->waitState(PeerState::Connected));
    ASSERT_TRUE(b.log->waitState(PeerState::Connected));
    ASSERT_TRUE(fromA->waitOpen());
    // Index 0 is the first channel opened by the other side. A peer's own channels are not counted
    // here, which is why a later test finds "again" at index 1 in b's log although "from-b" was
    // made in between.
    fromAatB = b.log->waitRemoteChannel(0);
    ASSERT_TRUE(fromAatB);
    auto chB = b.pc->createDataChannel("from-b");
    ASSERT_TRUE(chB.ok()) << chB.error().text();
    fromB = ChannelLog::attach(chB.value());
    ASSERT_TRUE(fromB->waitOpen());
    fromBatA = a.log->waitRemoteChannel(0);
    ASSERT_TRUE(fromBatA);
  }

  // Members are destroyed in reverse order, so the logs go first, then both peers, and the Api
  // they were built on goes last. Keep it declared ahead of the peers.
  Api api;
  Peer a{api};
  Peer b{api};
  std::shared_ptr<ChannelLog> fromA, fromAatB, fromB, fromBatA;
};

TEST_F(RtcConnected, ChannelsFromBothSidesCarryTheirLabels) {
  EXPECT_EQ(fromAatB->channel->label(), "from-a");
  EXPECT_EQ(fromBatA->channel->label(), "from-b");
  auto pair = a.pc->selectedCandidatePair();
  ASSERT_TRUE(pair.ok()) << pair.error().text();
  EXPECT_EQ(pair->localType, "host");
  // ICE types a remote address as prflx when it is first learnt from an incoming connectivity
  // check rather than from the description, so either type is right here.
  EXPECT_TRUE(pair->remoteType == "host" || pair->remoteType == "prflx") << pair->remoteType;
  // The whole history is compared, not just the last state, so a repeated or extra transition
  // fails too.
  EXPECT_EQ(a.log->stateSnapshot(), (std::vector<PeerState>{PeerState::Connecting, PeerState::Connected}));
}

TEST_F(RtcConnected, TextBinaryAndEmptyMessagesArriveInOrderBothWays) {
  // 256 KiB is the largest message the channel takes; the next test shows that one byte more is
  // refused. The fixed seed keeps a failure repeatable.
  std::string big(256 * 1024, '\0');
  std::mt19937 rng(1);
  for (char& c : big) c = static_cast<char>(rng());
  // SCTP cannot carry a zero-length user message, so data channels signal empty text and empty
  // binary by separate payload identifiers; both are sent to check that the type and the zero
  // length survive. The binary literal needs its explicit length of 3, since it begins with a NUL.
  const std::vector<Message> sent = {
      {true, "hello"}, {false, std::string("\x00\x01\xff", 3)}, {true, ""}, {false, ""},
      {false, big},    {true, std::string(256 * 1024, 'x')},     {true, "h\xc3\xa9llo"}};
  struct Direction {
    std::shared_ptr<ChannelLog> from, to;
  };
  // The third direction sends back over the channel that a opened, so one channel is used both
  // ways. Each log is the receiver just once, which lets the checks below expect exactly the
  // messages of this round.
  for (const Direction& d : {Direction{fromA, fromAatB}, Direction{fromB, fromBatA}, Direction{fromAatB, fromA}}) {
    for (const Message& m : sent) {
      Error e = m.text ? d.from->channel->sendText(m.bytes) : d.from->channel->sendBytes(m.bytes.data(), m.bytes.size());
      ASSERT_TRUE(e.ok()) << e.text();
    }
    ASSERT_TRUE(d.to->waitMessages(sent.size())) << d.from->channel->label();
    auto got = d.to->snapshot();
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].text, sent[i].text) << i;
      EXPECT_EQ(got[i].bytes, sent[i].bytes) << i;
    }
  }
}

TEST_F(RtcConnected, MessageAboveThePeersLimitIsRefused) {
  // 262145 bytes, one above the limit.
  std::string tooBig(256 * 1024 + 1, 'x');
  Error e = fromA->channel->sendBytes(tooBig.data(), tooBig.size());
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.text().find("exceeds"), std::string::npos) << e.text();
  // A refused message must leave nothing queued. No earlier send was made on this channel, so the
  // amount is exactly 0.
  EXPECT_EQ(fromA->channel->bufferedAmount(), 0u);
}

// The node's way of sending a chunk: 16 KiB messages, waiting for the
// buffered amount to fall below a threshold before sending more.
TEST_F(RtcConnected, NineMebibytesArriveIntactWithFlowControl) {
  // 9 MiB is 576 whole chunks, so sending kChunk bytes at each offset never reads past the end of
  // the data. The threshold equals 64 chunks.
  constexpr std::size_t kSize = 9 * 1024 * 1024, kChunk = 16384, kThreshold = 1024 * 1024;
  std::string data(kSize, '\0');
  std::mt19937_64 rng(9);
  for (char& c : data) c = static_cast<char>(rng());

  // The handler stays installed on the channel after this function's locals are gone, so what it
  // touches is held by shared pointers that it captures by value.
  auto received = std::make_shared<std::pair<std::mutex, Sha256>>();
  auto bytes = std::make_shared<std::atomic<std::size_t>>(0);
  auto done = std::make_shared<Signal>();
  fromAatB->channel->onMessage([received, bytes, done](bool text, std::string_view m) {
    std::lock_guard<std::mutex> g(received->first);
    received->second.update(m.data(), m.size());
    // fetch_add returns the old total, so the size is added again to get the new one: the last
    // chunk sees 9420800 + 16384 = 9437184 and raises the signal. The hash has already taken in
    // that chunk by then.
    if (bytes->fetch_add(m.size()) + m.size() == kSize) done->raise();
  });

  auto low = std::make_shared<WakeFlag>();
  DataChannel& ch = *fromA->channel;
  ch.setBufferedAmountLowThreshold(kThreshold);
  ch.onBufferedAmountLow([low] { low->set(); });
  std::uint64_t peak = 0;
  for (std::size_t at = 0; at < kSize; at += kChunk) {
    // The amount is read again after every wake, because a set flag may stem from an earlier
    // crossing and does not prove that there is room now.
    while (ch.bufferedAmount() > kThreshold) {
      ASSERT_EQ(waitAny({low.get()}, std::chrono::steady_clock::now() + testing::kPatience), 0) << "stalled at " << at;
    }
    ASSERT_TRUE(ch.sendBytes(data.data() + at, kChunk).ok());
    peak = std::max(peak, ch.bufferedAmount());
  }
  // A chunk is sent only while the amount is at or below the threshold, so a single send can lift
  // it to 1048576 + 16384 = 1064960 at most.
  EXPECT_LE(peak, kThreshold + kChunk);
  ASSERT_TRUE(done->wait(std::chrono::steady_clock::now() + testing::kPatience));
  std::lock_guard<std::mutex> g(received->first);
  // The digest depends on order as well as content, so swapped, lost or repeated chunks show up
  // here.
  EXPECT_EQ(received->second.peek(), sha256(data));
}

TEST_F(RtcConnected, BufferedAmountLowFiresWhenCrossingTheThreshold) {
  auto fired = std::make_shared<Signal>();
  DataChannel& ch = *fromB->channel;
  ch.setBufferedAmountLowThreshold(64 * 1024);
  // The handler is installed before the send, since the amount may rise and fall again before
  // sendBytes returns.
  ch.onBufferedAmountLow([fired] { fired->raise(); });
  // One message larger than the threshold: the amount rises above it when
  // the message is queued and falls below when SCTP takes it.
  std::string message(200 * 1024, 'z');
  ASSERT_TRUE(ch.sendBytes(message.data(), message.size()).ok());
  ASSERT_TRUE(fired->wait(std::chrono::steady_clock::now() + testing::kPatience));
  // Nothing else is sent on this channel, so the amount cannot have risen again between the
  // callback and this read.
  EXPECT_LE(ch.bufferedAmount(), 64u * 1024);
}

// A receiver that consumes slowly must hold the sender back, however much
// the sender queues: what the sender's SCTP has taken and the receiver has
// not yet been handed stays under the receiving side's pause bound plus the
// two SCTP buffers, and the rest waits in the sender's buffer.
TEST_F(RtcConnected, SlowReceiverHoldsBackTheSender) {
  constexpr std::size_t kMessage = 16384, kCount = 2048;  // 32 MiB queued at once
  // Pause at 4 MiB undelivered, usrsctp's receive and send buffers, and the
  // message that crosses the pause mark.
  constexpr std::uint64_t kBound =
      (4u << 20) + SctpTransport::kWindowCeiling + SctpTransport::kSendBuffer + kMessage;
  struct Case {
    const char* what;
    // This is the longest the receiver's handler blocks on one message. Once the release signal is
    // raised the wait returns at once, so the backlog drains at full speed.
    std::chrono::milliseconds perMessage;  // until released
  };
  const Case cases[] = {{"stalled", testing::kPatience}, {"50 ms per message", std::chrono::milliseconds(50)}};
  DataChannel& tx = *fromA->channel;
  for (const Case& c : cases) {
    auto release = std::make_shared<Signal>();
    auto delivered = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto all = std::make_shared<Signal>();
    auto delay = c.perMessage;
    // The handler waits before it counts, so the message it is blocked on still belongs to the
    // undelivered ones. Each round has its own signals and counter, and the previous round has
    // been delivered in full before this handler replaces the old one.
    fromAatB->channel->onMessage([release, delivered, all, delay](bool, std::string_view m) {
      release->wait(std::chrono::steady_clock::now() + delay);
      if (delivered->fetch_add(m.size()) + m.size() == kCount * kMessage) all->raise();
    });
    std::string message(kMessage, 'q');
    for (std::size_t i = 0; i < kCount; ++i) ASSERT_TRUE(tx.sendBytes(message.data(), message.size()).ok());
    std::uint64_t peak = 0;
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Of everything queued, take off what still waits in the sender's buffer and what the
      // handler has finished with; the rest is in transit. With 24 MiB buffered and none
      // delivered, 32 - 24 - 0 leaves 8 MiB held.
      std::uint64_t held = kCount * kMessage - tx.bufferedAmount() - delivered->load();
      peak = std::max(peak, held);
    }
    EXPECT_LE(peak, kBound) << c.what;
    // A transfer that had already finished would hold nothing and meet the bound trivially. More
    // than 16 MiB still waiting at the sender shows that it really was held back while the samples
    // were taken.
    EXPECT_GT(tx.bufferedAmount(), kCount * kMessage / 2) << c.what;
    release->raise();
    ASSERT_TRUE(all->wait(std::chrono::steady_clock::now() + testing::kPatience)) << c.what;
    EXPECT_EQ(tx.bufferedAmount(), 0u) << c.what;
  }
}

TEST_F(RtcConnected, ChannelCloseFromEitherSideClosesBothEnds) {
  struct Case {
    std::shared_ptr<ChannelLog> closer, other;
  };
  // Both closes come from a: first on the channel it opened itself, then on the one that b opened.
  for (const Case& c : {Case{fromA, fromAatB}, Case{fromBatA, fromB}}) {
    // The text is queued right before the close, so the close has to let pending data through
    // before the channel ends.
    ASSERT_TRUE(c.closer->channel->sendText("last words").ok());
    c.closer->channel->close();
    // Sending is refused as soon as close() returns, without waiting for the closed event.
    EXPECT_FALSE(c.closer->channel->sendText("too late").ok());
    ASSERT_TRUE(c.closer->waitClosed()) << c.closer->channel->label();
    ASSERT_TRUE(c.other->waitClosed()) << c.other->channel->label();
    auto got = c.other->snapshot();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().bytes, "last words");
    EXPECT_FALSE(c.other->closedBeforeMessage);
  }
  // The connection carries on, and the freed streams can be used again.
  auto again = a.pc->createDataChannel("again");
  ASSERT_TRUE(again.ok());
  auto log = ChannelLog::attach(again.value());
  ASSERT_TRUE(log->waitOpen());
  auto remote = b.log->waitRemoteChannel(1);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->channel->label(), "again");
}

// Each round builds its own Api and peers, because a closed connection is the end state and cannot
// serve the second case.
TEST(RtcClose, CloseFromEitherSideReachesClosedOnBoth) {
  for (bool offererCloses : {true, false}) {
    Api api;
    Peer a(api), b(api);
    auto ch = a.pc->createDataChannel("x");
    ASSERT_TRUE(ch.ok());
    auto local = ChannelLog::attach(ch.value());
    ASSERT_TRUE(testing::negotiate(*a.pc, *b.pc).ok());
    ASSERT_TRUE(local->waitOpen());
    auto remote = b.log->waitRemoteChannel();
    ASSERT_TRUE(remote);

    (offererCloses ? a : b).pc->close();
    EXPECT_TRUE(a.log->waitState(PeerState::Closed)) << offererCloses;
    EXPECT_TRUE(b.log->waitState(PeerState::Closed)) << offererCloses;
    EXPECT_TRUE(local->waitClosed());
    EXPECT_TRUE(remote->waitClosed());
    // The caller still holds the channel after its connection has gone; a send on it must return
    // an error.
    EXPECT_FALSE(ch.value()->sendText("x").ok());
    EXPECT_EQ(a.log->stateSnapshot().back(), PeerState::Closed);
  }
}

// Changes the first hex digit of the fingerprint; 22 is the length of the searched prefix. The
// result is still well-formed hex of the same length, so the description parses and only the
// certificate comparison can fail. The SDP passed in must contain that line, as the position found
// is used directly.
std::string replaceFingerprint(const std::string& sdp) {
  std::string out = sdp;
  std::size_t at = out.find("a=fingerprint:sha-256 ") + 22;
  out[at] = out[at] == '0' ? '1' : '0';
  return out;
}

// Each side checks the other's certificate: alter the fingerprint in the
// offer or in the answer, and the side that reads it must fail.
TEST(RtcSecurity, FingerprintMismatchFailsTheConnection) {
  for (bool alterAnswer : {true, false}) {
    Api api;
    Peer a(api), b(api);
    auto ch = a.pc->createDataChannel("x");
    ASSERT_TRUE(ch.ok());
    auto offer = a.pc->createOffer();
    auto fullOffer = testing::gather(*a.pc, offer.value());
    // Only the copy handed to the other peer is altered; the local description its maker holds
    // stays as it was.
    SessionDescription o = fullOffer.value();
    if (!alterAnswer) o.sdp = replaceFingerprint(o.sdp);
    // This succeeds even with an altered fingerprint, since the mismatch cannot be known until the
    // DTLS handshake brings the peer's certificate.
    ASSERT_TRUE(b.pc->setRemoteDescription(o).ok());
    auto answer = testing::gather(*b.pc, b.pc->createAnswer().value());
    SessionDescription an = answer.value();
    if (alterAnswer) an.sdp = replaceFingerprint(an.sdp);
    ASSERT_TRUE(a.pc->setRemoteDescription(an).ok());

    // The checker is the side that read the altered text: a reads the answer, b reads the offer.
    Peer& checker = alterAnswer ? a : b;
    Peer& other = alterAnswer ? b : a;
    ASSERT_TRUE(checker.log->waitState(PeerState::Failed)) << alterAnswer;
    EXPECT_NE(checker.pc->failureReason().find("fingerprint"), std::string::npos) << checker.pc->failureReason();
    // The peer gets the alert, and never sees a connection either.
    ASSERT_TRUE(other.log->waitState(PeerState::Failed)) << alterAnswer;
    for (Peer* p : {&a, &b}) {
      auto states = p->log->stateSnapshot();
      // The final state alone would not reveal a brief Connected before the failure, so the
      // history is searched.
      EXPECT_EQ(std::count(states.begin(), states.end(), PeerState::Connected), 0);
    }
  }
}

// Once a connection has failed its transports are gone: every signalling
// step is refused with the reason, none reaches for them.
TEST(RtcSignalling, StepsAfterAFailureAreRefused) {
  Api api;
  Peer a(api), b(api), c(api);
  ASSERT_TRUE(a.pc->createDataChannel("x").ok());
  SessionDescription offer = testing::gather(*a.pc, a.pc->createOffer().value()).value();
  ASSERT_TRUE(b.pc->setRemoteDescription(offer).ok());
  SessionDescription answer = testing::gather(*b.pc, b.pc->createAnswer().value()).value();
  answer.sdp = replaceFingerprint(answer.sdp);
  ASSERT_TRUE(a.pc->setRemoteDescription(answer).ok());
  ASSERT_TRUE(a.log->waitState(PeerState::Failed));
  ASSERT_TRUE(c.pc->createDataChannel("y").ok());
  // An unrelated peer supplies a valid offer, so when a refuses it below, the cause is a's failed
  // state and not the content.
  SessionDescription another = c.pc->createOffer().value();

  struct Case {
    const char* what;
    std::function<Error()> step;
  };
  const std::vector<Case> cases = {
      {"offer", [&] { return a.pc->createOffer().error(); }},
      {"answer", [&] { return a.pc->createAnswer().error(); }},
      {"remote offer", [&] { return a.pc->setRemoteDescription(another); }},
      {"local offer", [&] { return a.pc->setLocalDescription(offer); }},
  };
  for (const Case& k : cases) {
    Error e = k.step();
    ASSERT_FALSE(e.ok()) << k.what;
    EXPECT_NE(e.text().find("failed"), std::string::npos) << k.what << ": " << e.text();
  }
}

// The refusals run right after negotiation, when both sides are back in the stable signalling
// state but may still be connecting. All cases share the same two peers, so a refused step must
// also leave the state intact for the next one.
TEST(RtcSignalling, DescriptionsOutOfTurnAreRefused) {
  Api api;
  Peer a(api), b(api);
  ASSERT_TRUE(a.pc->createDataChannel("x").ok());
  ASSERT_TRUE(testing::negotiate(*a.pc, *b.pc).ok());
  SessionDescription answer = b.pc->localDescription();
  SessionDescription offer = a.pc->localDescription();
  ASSERT_EQ(answer.type, "answer");

  struct Case {
    const char* what;
    std::function<Error()> step;
    const char* expect;
  };
  // An answer is only legal while an offer is pending, so it is refused by state. An offer is
  // legal in the stable state, so its refusal has a reason of its own: renegotiation.
  const std::vector<Case> cases = {
      {"second answer", [&] { return a.pc->setRemoteDescription(answer); }, "signalling state stable"},
      {"answer to nothing", [&] { return b.pc->setRemoteDescription(answer); }, "signalling state stable"},
      {"offer after negotiation", [&] { return b.pc->setRemoteDescription(offer); }, "renegotiation"},
      {"no type", [&] { return a.pc->setRemoteDescription({"", answer.sdp}); }, "no type"},
      {"rollback", [&] { return a.pc->setRemoteDescription({"rollback", ""}); }, "rollback"},
      {"answer without offer", [&] { return b.pc->createAnswer().error(); }, "signalling state stable"},
      {"foreign local description", [&] { return b.pc->setLocalDescription(offer); }, "signalling state stable"},
  };
  for (const Case& c : cases) {
    Error e = c.step();
    ASSERT_FALSE(e.ok()) << c.what;
    EXPECT_NE(e.text().find(c.expect), std::string::npos) << c.what << ": " << e.text();
  }
  // None of that disturbed the connection.
  ASSERT_TRUE(a.log->waitState(PeerState::Connected));
  EXPECT_TRUE(b.log->waitState(PeerState::Connected));
}

TEST(RtcSignalling, UnusableRemoteOfferIsRefusedAndALaterGoodOneWorks) {
  Api api;
  Peer a(api), b(api);
  ASSERT_TRUE(a.pc->createDataChannel("x").ok());
  auto offer = testing::gather(*a.pc, a.pc->createOffer().value()).value();
  // The bad offer goes to the same peer that must accept a good one afterwards, so a parse failure
  // may not leave b half way into a negotiation.
  Error e = b.pc->setRemoteDescription({"offer", "hello"});
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.text().find("not an SDP line"), std::string::npos) << e.text();
  ASSERT_TRUE(b.pc->setRemoteDescription(offer).ok());
  auto answer = testing::gather(*b.pc, b.pc->createAnswer().value()).value();
  ASSERT_TRUE(a.pc->setRemoteDescription(answer).ok());
  EXPECT_TRUE(a.log->waitState(PeerState::Connected));
}

TEST(RtcSignalling, LocalDescriptionGrowsCandidatesAndEndsGathering) {
  Api api;
  Peer a(api);
  EXPECT_EQ(a.pc->localDescription().type, "");
  auto offer = a.pc->createOffer();
  ASSERT_TRUE(offer.ok());
  // A fresh offer lists no candidates, because gathering starts only when it is set as the local
  // description.
  EXPECT_EQ(offer->sdp.find("a=candidate"), std::string::npos);
  // The signal is fetched before the step that starts gathering, so the wait covers the whole of
  // it.
  auto done = a.pc->gatheringComplete();
  ASSERT_TRUE(a.pc->setLocalDescription(offer.value()).ok());
  ASSERT_TRUE(done->wait(std::chrono::steady_clock::now() + testing::kPatience));
  SessionDescription d = a.pc->localDescription();
  EXPECT_EQ(d.type, "offer");
  EXPECT_NE(d.sdp.find(" typ host"), std::string::npos) << d.sdp;
  EXPECT_NE(d.sdp.find("a=end-of-candidates\r\n"), std::string::npos) << d.sdp;
  // The text with its added candidates must still be readable by the project's own parser.
  EXPECT_TRUE(parseDescription(d.sdp).ok());
}

TEST(RtcCreate, StunUrlsAreCheckedWhenTheConnectionIsMade) {
  Api api;
  // The port may be left out, and an IPv6 address stands in brackets to keep its colons apart from
  // the port's.
  EXPECT_TRUE(PeerConnection::create(api, {{{"stun:127.0.0.1:3478", "stun:[::1]"}}}).ok());
  EXPECT_TRUE(PeerConnection::create(api, {{{"stun:localhost"}}}).ok());
  // The bad URL belongs to the second server, behind a good one, so checking just the first entry
  // would miss it. The error must quote the URL to tell the caller which one was refused.
  auto bad = PeerConnection::create(api, {{{"stun:127.0.0.1:3478"}}, {{"stun:host:port"}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("stun:host:port"), std::string::npos) << bad.error().text();
}

}  // namespace
}  // namespace zb::rtc
