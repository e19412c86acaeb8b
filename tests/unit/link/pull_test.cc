/*
 * Runs a pull link against a fake channel, with the test playing the serving node. A get blocks
 * until its chunk is stored or has failed, so it runs on a thread of its own while the test
 * delivers header texts and bytes and then reads the get's error from a future. The channel must
 * be open before a request goes out, and the request must be out before it is answered, since a
 * header for a chunk not asked for ends the link. The tests separate failures that cost one
 * request from those that end the link and all its requests.
 */
#include "node/link/pull.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/crypto.h"
#include "base/hex.h"
#include "fakes.h"
#include "node_fixture.h"

namespace zb {
namespace {

using namespace std::chrono_literals;

const std::string kU = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
const std::string ku = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string kOther = "11111111-2222-3333-4444-555555555555";
const std::string kData = "twenty bytes of data";  // 20 bytes
const std::string kPermit = "PERMIT-as-given";

std::string sha(std::string_view s) {
  Digest d = sha256(s);
  return hexEncode(d.data(), d.size());
}

std::string toUpper(std::string s) {
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A registered pull link on a fake channel, whose far end the test plays.
class PullRig {
 public:
  // Leaves the channel bound but not open, so that a test can choose when, or whether, to call
  // fireOpen. The checks are EXPECTs because gtest's ASSERT macros return from the function and
  // can't be used in a constructor.
  PullRig() {
    l = newPullLink(*f.srv, "P");
    EXPECT_FALSE(f.srv->links().add(l).error);
    EXPECT_TRUE(l->setPeer(std::make_shared<test::FakePeer>()));
    ch = std::make_shared<test::FakeChannel>();
    EXPECT_TRUE(l->bindChannel(ch));
  }
  ~PullRig() { ch->forget(); }

  // Runs get on its own thread. The future comes from std::async, so its destructor blocks until
  // get returns: a test that drops one early still waits for it, at worst until the deadline. A
  // signal passed as abandoned is kept by pointer and must outlive the future.
  std::future<Error> start(const std::string& id, std::int64_t size, const std::string& sum,
                           std::chrono::milliseconds timeout = 10000ms, Signal* abandoned = nullptr) {
    Signal* stop = abandoned ? abandoned : &never;
    // Taken before the thread starts, so a slow thread start counts against the timeout. It is
    // real time, which advancing the fixture's clock does not touch.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The id and sum are captured by copy, since the caller's strings may be temporaries that are
    // gone before the thread reads them.
    return std::async(std::launch::async, [=, this] { return l->get(*stop, deadline, id, size, sum, kPermit); });
  }
  // Starts a get for kData and returns once its request is out.
  std::future<Error> startAndWaitForRequest(const std::string& id, std::size_t requestsBefore = 0,
                                            std::chrono::milliseconds timeout = 10000ms) {
    auto r = start(id, 20, sha(kData), timeout);
    // The count covers the whole channel, so a second request passes requestsBefore = 1 and waits
    // for two messages.
    EXPECT_EQ(ch->sent(requestsBefore + 1).size(), requestsBefore + 1);
    return r;
  }
  void text(const std::string& t) { ch->deliver(true, t); }
  void bytes(const std::string& b) { ch->deliver(false, b); }
  std::vector<std::string> tmpFiles() {
    std::vector<std::string> out;
    for (auto& n : f.files()) {
      if (n.ends_with(".tmp")) out.push_back(n);
    }
    return out;
  }
  // Whether no request is pending on the link: only then does its idle
  // time run.
  bool nothingPending() {
    // Moves the fixture's clock on by a second as a side effect. With a request pending idleFor
    // stays at zero, so the comparison fails.
    f.clock.advance(1s);
    return l->idleFor() >= 1s;
  }
  bool stored(const std::string& id) { return std::filesystem::exists(f.dir / (id + ".bin")); }
  // Takes the error out of the future, so it can be called once per get. A get still running after
  // 10 s is reported, and get() then goes on waiting for it.
  static Error result(std::future<Error>& r) {
    EXPECT_EQ(r.wait_for(10s), std::future_status::ready);
    return r.get();
  }

  test::NodeFixture f;
  std::shared_ptr<PullLink> l;
  std::shared_ptr<test::FakeChannel> ch;
  // Stands in when a test passes no signal. It is not raised here, so such a get ends by its
  // result, its deadline or the link.
  Signal never;
};

// The rig is a plain class beside the fixture, so that the table test below can build a new one
// for each case.
class LinkPullTest : public ::testing::Test, public PullRig {};

TEST_F(LinkPullTest, StoresAChunkSentInPieces) {
  ch->fireOpen();
  // Both id and hash go in as upper case; the request on the wire and the stored file's name must
  // have them in lower case.
  auto r = start(kU, 20, toUpper(sha(kData)));
  auto sent = ch->sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].isText);
  EXPECT_EQ(sent[0].bytes, "GET " + ku + " 20 " + sha(kData) + " " + kPermit);
  f.clock.advance(1h);
  EXPECT_EQ(l->idleFor(), 0ns) << "a pending request keeps the link busy";

  text("DATA " + ku + " 20");
  // The pieces hold 7, 6 and 7 bytes, which makes the 20 announced. Their borders carry no meaning
  // to the receiver; the total does.
  bytes(kData.substr(0, 7));
  bytes(kData.substr(7, 6));
  bytes(kData.substr(13));
  Error err = result(r);
  EXPECT_FALSE(err) << err.text();
  std::ifstream in(f.dir / (ku + ".bin"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kData);
  EXPECT_TRUE(tmpFiles().empty());
  EXPECT_TRUE(nothingPending());
  EXPECT_FALSE(l->closed());
}

TEST(LinkPull, WhatTheServingNodeSends) {
  struct Case {
    const char* name;
    std::vector<test::SentMessage> messages;
    std::string text;  // of the get's error; empty for success
    bool linkEnds;
    bool logged;  // "unexpected" log line
  };
  // Has the announced length, so the size checks pass and the hash is what fails.
  const std::string wrong(20, 'x');
  // A header with three fields must match a pending request exactly: 21 for 20, an upper-case id
  // or a letter O in the size ends the link. In the overrun case 10 + 11 bytes make 21 against 20.
  // A wrong hash or a refusal fails just its own request. Texts with too few fields, an unknown
  // word or a refusal for another chunk are skipped, and the transfer after them still succeeds.
  // Fields may be parted by tabs and have blanks in front.
  const Case cases[] = {
      {"header with another size", {{true, "DATA " + ku + " 21"}}, "CLOSED: link closed: protocol", true, true},
      {"header with upper-case id", {{true, "DATA " + kU + " 20"}}, "CLOSED: link closed: protocol", true, true},
      {"header for a chunk not asked for", {{true, "DATA " + kOther + " 20"}}, "CLOSED: link closed: protocol",
       true, true},
      {"header with a bad size", {{true, "DATA " + ku + " 2O"}}, "CLOSED: link closed: protocol", true, true},
      {"bytes before a header", {{false, kData}}, "CLOSED: link closed: data without header", true, false},
      {"more bytes than announced",
       {{true, "DATA " + ku + " 20"}, {false, kData.substr(0, 10)}, {false, kData.substr(10) + "!"}},
       "PROTOCOL: more bytes than announced", true, false},
      {"bytes that miss the hash", {{true, "DATA " + ku + " 20"}, {false, wrong}}, "HASH:", false, false},
      {"refusal", {{true, "ERR " + ku + " MISSING"}}, "MISSING: source refused", false, false},
      {"refusal with four fields", {{true, " ERR\t" + ku + " NOT_ALLOWED later"}}, "NOT_ALLOWED: source refused",
       false, false},
      {"answer after ignored texts",
       {{true, "ERR " + ku},
        {true, "ERR " + kOther + " MISSING"},
        {true, "HELLO"},
        {true, "DATA " + ku},
        {true, "DATA " + ku + " 20"},
        {false, kData}},
       "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PullRig rig;  // a fresh directory, log and registry per case
    rig.ch->fireOpen();
    auto r = rig.startAndWaitForRequest(ku);
    for (auto& m : c.messages) rig.ch->deliver(m.isText, m.bytes);
    Error err = PullRig::result(r);
    if (c.text.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      // Compares the start only, as the table leaves out the rest of some texts, such as what
      // follows "HASH:".
      EXPECT_TRUE(err.text().starts_with(c.text)) << err.text();
    }
    EXPECT_EQ(rig.stored(ku), c.text.empty());
    EXPECT_TRUE(rig.tmpFiles().empty());
    EXPECT_EQ(rig.l->closed(), c.linkEnds);
    // A link that ends itself must also leave the registry; one that survives must still be found
    // there.
    EXPECT_EQ(rig.f.srv->links().find("P") == nullptr, c.linkEnds);
    // The line is logged for a header that does not fit, not for stray or surplus bytes.
    EXPECT_EQ(rig.f.log().find("link P: unexpected \"DATA ") != std::string::npos, c.logged) << rig.f.log();
  }
}

TEST_F(LinkPullTest, WaitsForTheChannelToOpen) {
  // The deadline also covers the wait for the channel to open. Since no request has been sent,
  // running out of time here leaves the link registered and usable, unlike a timeout after
  // sending.
  auto r = start(ku, 20, sha(kData), 200ms);
  EXPECT_EQ(result(r).text(), "TIMEOUT: link did not open");
  EXPECT_FALSE(l->closed());
  EXPECT_NE(f.srv->links().find("P"), nullptr);
  EXPECT_EQ(ch->count(), 0u);

  auto later = start(ku, 20, sha(kData));
  // The get is still waiting for the channel, not failed; opening it then lets the request out.
  EXPECT_EQ(later.wait_for(100ms), std::future_status::timeout);
  ch->fireOpen();
  ASSERT_EQ(ch->sent(1).size(), 1u);
  text("ERR " + ku + " MISSING");
  EXPECT_EQ(result(later).code(), "MISSING");
}

TEST_F(LinkPullTest, ClosedBeforeOpeningFailsAtOnce) {
  auto r = start(ku, 20, sha(kData));
  // The get may start before or after this close; the error is the same in both orders.
  l->close("closed by agent");
  EXPECT_EQ(result(r).text(), "CLOSED: link closed");
}

TEST_F(LinkPullTest, SameChunkTwiceIsBusy) {
  ch->fireOpen();
  auto first = startAndWaitForRequest(ku);
  // The id differs in case only, so ids must be lowered before they are compared. Plain start is
  // used because this request is not sent, and waiting for it on the channel would fail.
  auto second = start(kU, 20, sha(kData));
  EXPECT_EQ(result(second).text(), "BUSY: chunk already requested");
  text("DATA " + ku + " 20");
  bytes(kData);
  EXPECT_FALSE(result(first));
  EXPECT_EQ(ch->count(), 1u) << "the busy request was not sent";
}

TEST_F(LinkPullTest, TwoChunksAnsweredInOrder) {
  ch->fireOpen();
  auto a = startAndWaitForRequest(ku);
  // Waits until both requests are out, so that the two answers meet requests already pending.
  auto b = startAndWaitForRequest(kOther, 1);
  text("DATA " + ku + " 20");
  bytes(kData);
  text("DATA " + kOther + " 20");
  bytes(kData);
  EXPECT_FALSE(result(a));
  EXPECT_FALSE(result(b));
  EXPECT_TRUE(stored(ku));
  EXPECT_TRUE(stored(kOther));
}

TEST_F(LinkPullTest, HeaderWhileAnotherChunkArrivesEndsTheLink) {
  ch->fireOpen();
  auto a = startAndWaitForRequest(ku);
  auto b = startAndWaitForRequest(kOther, 1);
  text("DATA " + ku + " 20");
  // Stops at 5 of 20 bytes, so the first chunk is still current when the next header comes.
  bytes(kData.substr(0, 5));
  text("DATA " + kOther + " 20");
  EXPECT_EQ(result(a).text(), "CLOSED: link closed: protocol");
  EXPECT_EQ(result(b).text(), "CLOSED: link closed: protocol");
  EXPECT_TRUE(tmpFiles().empty()) << "the chunk being received is discarded";
}

// The last byte hands the chunk to its commit task; a serving node that
// sends the header again meanwhile must not get a second file started for
// the request under that commit.
TEST_F(LinkPullTest, HeaderAgainWhileTheChunkCommitsEndsTheLink) {
  ch->fireOpen();
  auto r = startAndWaitForRequest(ku);
  text("DATA " + ku + " 20");
  bytes(kData);
  text("DATA " + ku + " 20");
  bytes(kData);
  Error err = result(r);
  // Two outcomes are right. Either the commit gives its result before the second header is
  // handled, and the get succeeds, or the header ends the link first and the get fails with it.
  // The link closes in both.
  EXPECT_TRUE(!err || err.text() == "CLOSED: link closed: protocol") << err.text();
  EXPECT_TRUE(l->closed());
  // The commit may still finish after the link ended; what it leaves is the
  // verified chunk and no temporary file.
  for (int i = 0; i < 200 && !tmpFiles().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(tmpFiles().empty());
  // Whether the chunk is there depends on that same race, but if it is, it must be whole.
  if (stored(ku)) {
    std::ifstream in(f.dir / (ku + ".bin"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kData);
  }
}

TEST_F(LinkPullTest, TimeoutEndsTheLinkAndEveryOtherRequest) {
  ch->fireOpen();
  auto patient = startAndWaitForRequest(kOther);
  auto hasty = startAndWaitForRequest(ku, 1, 300ms);
  // The request that ran out of time gets its own error; the others on the link get the reason the
  // link was closed with.
  EXPECT_EQ(result(hasty).text(), "TIMEOUT: no data in time");
  EXPECT_EQ(result(patient).text(), "CLOSED: link closed: get timeout");
  EXPECT_EQ(f.srv->links().find("P"), nullptr);
}

TEST_F(LinkPullTest, AbandonedRequestEndsLikeATimeout) {
  ch->fireOpen();
  Signal gone;
  // The signal is declared before the future, so it is still alive when the future's destructor
  // waits for the get.
  auto r = start(ku, 20, sha(kData), 10000ms, &gone);
  ASSERT_EQ(ch->sent(1).size(), 1u);
  gone.raise();
  EXPECT_EQ(result(r).text(), "TIMEOUT: no data in time");
  EXPECT_TRUE(l->closed());

  Signal early;
  early.raise();
  // This link has no channel at all. The signal raised beforehand must end the get at once, well
  // before its 10 s deadline.
  auto before = newPullLink(*f.srv, "Q");
  EXPECT_EQ(before->get(early, std::chrono::steady_clock::now() + 10s, ku, 20, sha(kData), kPermit).text(),
            "TIMEOUT: link did not open");
}

TEST_F(LinkPullTest, FailedSendKeepsTheLink) {
  ch->fireOpen();
  // Makes the very first send fail. The request was entered before that, so it has to be taken out
  // again, or the link would count as busy from then on.
  ch->failAfter = 0;
  auto r = start(ku, 20, sha(kData));
  EXPECT_EQ(result(r).text(), "CLOSED: send: channel gone");
  EXPECT_FALSE(l->closed());
  EXPECT_TRUE(nothingPending());
}

TEST_F(LinkPullTest, CloseWhileReceivingRemovesTheTemporaryFile) {
  ch->fireOpen();
  auto r = startAndWaitForRequest(ku);
  text("DATA " + ku + " 20");
  bytes(kData.substr(0, 5));
  // The header is handled within deliver, so the temporary file exists as soon as text returns.
  ASSERT_EQ(tmpFiles().size(), 1u);
  f.srv->links().remove("P");
  l->close("closed by agent");
  EXPECT_EQ(result(r).text(), "CLOSED: link closed: closed by agent");
  EXPECT_TRUE(tmpFiles().empty());
  bytes(kData.substr(5));  // the rest still arriving changes nothing
  EXPECT_TRUE(tmpFiles().empty());
  EXPECT_FALSE(stored(ku));
}

TEST_F(LinkPullTest, UnwritableStorageEndsTheLink) {
  ch->fireOpen();
  auto r = startAndWaitForRequest(ku);
  // The directory goes away after the request is out, so the failure comes when the header calls
  // for a temporary file.
  std::filesystem::remove_all(f.dir);
  text("DATA " + ku + " 20");
  Error err = result(r);
  EXPECT_EQ(err.code(), "IO") << err.text();
  EXPECT_TRUE(l->closed());
}

}  // namespace
}  // namespace zb
