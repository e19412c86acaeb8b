/*
 * Checks the serving side of a link: reading a request, then answering it through a fake channel.
 * Delivered requests are read and queued on the caller's thread, and the link's serve task, a
 * thread the fixture starts, answers them in order with a header and chunk messages or with a
 * refusal. The link, the channel's count of buffered bytes and the node's two disk slots are
 * shared between those threads, so the tests wait on what was sent or poll before they compare.
 * Stall limits run on the fixture's clock, while the sender's re-tests run in real time.
 */
#include "node/link/serve.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/crypto.h"
#include "base/hex.h"
#include "node/store/permit.h"
#include "fakes.h"
#include "node_fixture.h"

namespace zb {
namespace {

using namespace std::chrono_literals;

const std::vector<std::uint8_t> kKey(16, 7);
const std::string kU = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
const std::string ku = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
// The stored test files do not have this hash and are served all the same: on this side it counts
// as part of the permit.
const std::string kSha(64, 'c');

// The permit is a keyed hash over id, size and hash together, so one made for size 16 does not fit
// a request for 17.
std::string permitFor(const std::string& id, std::int64_t size, const std::string& sha) {
  Digest d = hmacSha256(kKey.data(), kKey.size(), permitMessage(id, size, sha));
  return hexEncode(d.data(), d.size());
}

std::string request(const std::string& id, std::int64_t size) {
  return "GET " + id + " " + std::to_string(size) + " " + kSha + " " + permitFor(id, size, kSha);
}

std::string toUpperCopy(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Pads the number to eight digits, so uuid(1) starts with 00000001. The 36 characters and the end
// mark fit the buffer of 40.
std::string uuid(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08d-0000-4000-8000-000000000000", i);
  return buf;
}

TEST(LinkServeRequest, Table) {
  const std::string good = permitFor(ku, 16, kSha);
  struct Case {
    std::string text;
    bool malformed;
    std::string code;  // when well formed
    std::int64_t size;
  };
  // Any whitespace parts the fields, here also a tab, a line end and the UTF-8 em space. The size
  // is judged before the permit: the request for 0 bytes carries a permit made for 16, yet its
  // code is SIZE. A size that is no number or overflows is reported as 0. The limit is 9437184 and
  // one byte more is refused. A wrong word, field count or id length makes the request malformed,
  // which gives an error instead of a refusal code.
  const Case cases[] = {
      {"GET " + ku + " 16 " + kSha + " " + good, false, "", 16},
      {"GET " + kU + " 16 " + kSha + " " + good, false, "", 16},
      {" GET\t" + ku + " +16\r\n" + kSha + "\xe2\x80\x83" + good + "\n", false, "", 16},
      {"GET " + ku + " 16 " + std::string(64, 'C') + " " + toUpperCopy(good), false, "", 16},
      {"GET " + ku + " 17 " + kSha + " " + good, false, "NOT_ALLOWED", 17},
      {"GET " + ku + " 16 " + kSha + " " + std::string(64, '0'), false, "NOT_ALLOWED", 16},
      {"GET " + ku + " 0 " + kSha + " " + good, false, "SIZE", 0},
      {"GET " + ku + " -5 " + kSha + " " + good, false, "SIZE", -5},
      {"GET " + ku + " 12x " + kSha + " " + good, false, "SIZE", 0},
      {"GET " + ku + " 9437185 " + kSha + " " + good, false, "SIZE", 9437185},
      {"GET " + ku + " 99999999999999999999 " + kSha + " " + good, false, "SIZE", 0},
      {"get " + ku + " 16 " + kSha + " " + good, true, "", 0},
      {"GET " + ku + " 16 " + kSha, true, "", 0},
      {"GET " + ku + " 16 " + kSha + " " + good + " extra", true, "", 0},
      {"GET " + ku.substr(1) + " 16 " + kSha + " " + good, true, "", 0},
      {"", true, "", 0},
  };
  for (const Case& c : cases) {
    Result<ServeReq> r = readServeRequest(c.text, kKey, 9437184);
    if (c.malformed) {
      EXPECT_EQ(r.error().code(), "PROTOCOL") << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text;
    // Holds for the upper-case request too, as ids come out in lower case.
    EXPECT_EQ(r->chunkID, ku);
    EXPECT_EQ(r->errCode, c.code) << c.text;
    EXPECT_EQ(r->size, c.size) << c.text;
  }
  EXPECT_EQ(readServeRequest("GET " + ku + " 16 " + kSha + " " + good, {}, 9437184)->errCode, "NOT_ALLOWED")
      << "no key, no permit";
}

class LinkServeTest : public ::testing::Test {
 protected:
  // The order matters: closing makes each serve task return, and only then can the joins finish. A
  // thread left unjoined would end the program when the vector is destroyed.
  ~LinkServeTest() override {
    for (auto& l : links) l->close("test over");
    for (auto& t : tasks) t.join();
    for (auto& c : channels) c->forget();
  }

  // A registered serve link with a bound fake channel and its serve task.
  std::pair<std::shared_ptr<ServeLink>, std::shared_ptr<test::FakeChannel>> serving(const std::string& id,
                                                                                     bool withTask = true) {
    auto l = newServeLink(*f.srv, id, kKey);
    EXPECT_FALSE(f.srv->links().add(l).error);
    auto ch = std::make_shared<test::FakeChannel>();
    EXPECT_TRUE(l->bindChannel(ch));
    // The task holds its own reference to the link, so the link lives at least as long as serve
    // runs.
    if (withTask) tasks.emplace_back([l] { l->serve(); });
    links.push_back(l);
    channels.push_back(ch);
    return {l, ch};
  }
  std::string store(const std::string& id, std::size_t size) {
    std::string data(size, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes. Byte 0 is 0 but byte
    // 16384 is 65, so chunk messages that are swapped or sent twice show up in a comparison.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a request for it is made.
    std::ofstream(f.dir / (id + ".bin"), std::ios::binary) << data;
    return data;
  }
  std::vector<nlohmann::json> eventsNamed(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (auto& e : f.events()) {
      if (e["event"] == name) out.push_back(e);
    }
    return out;
  }
  // Whether the link ended within 10 s (its serve task stops with it).
  bool ended(Link& l) {
    // Polls because the link is closed from the serve task's thread, at a moment the test can't
    // see.
    for (int i = 0; i < 1000 && !l.closed(); ++i) std::this_thread::sleep_for(10ms);
    return l.closed();
  }
  // Whether a serve task came to wait for a disk slot within 10 s.
  bool waitingForASlot() {
    for (int i = 0; i < 1000; ++i) {
      if (f.srv->diskSlots.waiting() > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test::NodeFixture f;
  std::vector<std::shared_ptr<Link>> links;
  std::vector<std::shared_ptr<test::FakeChannel>> channels;
  std::vector<std::thread> tasks;
};

TEST_F(LinkServeTest, ChunksGoOutInMessagesOf16384Bytes) {
  auto [l, ch] = serving("L");
  struct Case {
    std::size_t size;
    std::size_t messages;
  };
  // Covers one byte, exactly one full message, one byte over (16384 + 1) and the largest size, 576
  // * 16384.
  const Case cases[] = {{1, 1}, {16384, 1}, {16385, 2}, {9437184, 576}};
  // Messages on this channel so far. An answer takes one header and c.messages more, so the first
  // case waits for 2 in all and the second for 4.
  std::size_t seen = 0;
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = uuid(++n);
    std::string data = store(id, c.size);
    ch->deliver(true, request(id, static_cast<std::int64_t>(c.size)));
    auto sent = ch->sent(seen + 1 + c.messages);
    ASSERT_EQ(sent.size(), seen + 1 + c.messages) << c.size;
    EXPECT_TRUE(sent[seen].isText);
    EXPECT_EQ(sent[seen].bytes, "DATA " + id + " " + std::to_string(c.size));
    std::string got;
    for (std::size_t i = seen + 1; i < sent.size(); ++i) {
      EXPECT_FALSE(sent[i].isText);
      // Full messages until the last, which holds what is left: for 16385 bytes the second has 1.
      EXPECT_EQ(sent[i].bytes.size(), std::min<std::size_t>(16384, c.size - got.size()));
      got += sent[i].bytes;
    }
    // Compared as a bool, since EXPECT_EQ would print megabytes on a mismatch.
    EXPECT_TRUE(got == data) << c.size;
    seen = sent.size();
  }
  // The last message can be seen before its event is logged, so this allows up to 5 s for it.
  for (int tries = 0; eventsNamed("served").size() < 4 && tries < 500; ++tries) std::this_thread::sleep_for(10ms);
  auto events = eventsNamed("served");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3]["size"], 9437184);
  EXPECT_EQ(events[3]["link_id"], "L");
  EXPECT_EQ(ch->threshold, kSendLowWater);
}

TEST_F(LinkServeTest, AnswersInRequestOrderWithRefusalsInLine) {
  auto [l, ch] = serving("L");
  const std::string a = uuid(1), absent = uuid(2), shortFile = uuid(3);
  store(a, 40000);
  store(shortFile, 10);
  ch->deliver(true, request(toUpperCopy(a), 40000));
  // The permit is valid for size 0, so the refusal comes from the size itself.
  ch->deliver(true, "GET " + a + " 0 " + kSha + " " + permitFor(a, 0, kSha));
  ch->deliver(true, request(absent, 5));
  // The file has 10 bytes and 11 are asked for: the size on disk must match the request.
  ch->deliver(true, request(shortFile, 11));
  ch->deliver(true, "GET " + a + " 40000 " + kSha + " " + std::string(64, 'f'));
  ch->deliver(true, request(a, 40000));

  // 40000 bytes take three messages, 16384 + 16384 + 7232. Two such chunks with their headers and
  // the four refusals make 12.
  auto sent = ch->sent(1 + 3 + 4 + 1 + 3);
  std::vector<std::string> texts;
  for (auto& m : sent) {
    if (m.isText) texts.push_back(m.bytes);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"DATA " + a + " 40000", "ERR " + a + " SIZE", "ERR " + absent + " MISSING",
                                             "ERR " + shortFile + " SIZE", "ERR " + a + " NOT_ALLOWED",
                                             "DATA " + a + " 40000"}));
  EXPECT_FALSE(sent[1].isText);
  EXPECT_FALSE(sent[3].isText) << "the whole chunk comes before the next answer";
  EXPECT_TRUE(sent[4].isText);

  // The last request is one that is served, so once two served events are in, the refusals before
  // it have been logged as well.
  for (int tries = 0; eventsNamed("served").size() < 2 && tries < 500; ++tries) std::this_thread::sleep_for(10ms);
  std::vector<std::string> codes;
  for (auto& e : eventsNamed("serve_refused")) codes.push_back(e["code"]);
  EXPECT_EQ(codes, (std::vector<std::string>{"SIZE", "MISSING", "SIZE", "NOT_ALLOWED"}));
  EXPECT_EQ(eventsNamed("served").size(), 2u) << "the same chunk twice is served twice";
  EXPECT_EQ(eventsNamed("serve_refused")[0]["chunk_id"], a);
  EXPECT_FALSE(l->closed());
}

TEST_F(LinkServeTest, RefusalWaitsForTheBacklogToDrain) {
  auto [l, ch] = serving("L");
  ch->buffered = kSendHighWater + 1;  // a puller that reads nothing
  ch->deliver(true, request(uuid(2), 5));
  // Waits a full second for a message that must not come.
  EXPECT_EQ(ch->sent(1, 1s).size(), 0u) << "no refusal while the backlog is high";
  // The count has to drop before the event fires, because the woken sender tests it again and
  // would otherwise go on waiting.
  ch->buffered = 0;
  ch->fireLow();
  auto sent = ch->sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, "ERR " + uuid(2) + " MISSING");
}

TEST_F(LinkServeTest, ProtocolViolationsEndTheLinkWithoutARefusal) {
  struct Case {
    bool isText;
    std::string message;
  };
  // Bytes, a lower-case word, a missing permit and an id of the wrong form. None of these gives a
  // readable request, so there is nothing to refuse by name.
  const Case cases[] = {
      {false, "bytes"},
      {true, "get " + ku + " 5 " + kSha + " " + std::string(64, 'a')},
      {true, "GET " + ku + " 5 " + kSha},
      {true, "GET nope 5 " + kSha + " " + std::string(64, 'a')},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "L" + std::to_string(++n);
    auto [l, ch] = serving(id);
    ch->deliver(c.isText, c.message);
    // Checked without waiting: the message is read within deliver, not by the serve task.
    EXPECT_TRUE(l->closed()) << c.message;
    EXPECT_EQ(f.srv->links().find(id), nullptr);
    EXPECT_EQ(ch->count(), 0u);
  }
  EXPECT_TRUE(eventsNamed("serve_refused").empty());
}

TEST_F(LinkServeTest, The257thWaitingRequestOverflowsTheQueue) {
  auto [l, ch] = serving("L", false);
  // Without a serve task nothing leaves the queue, so these fill it to exactly 256.
  for (int i = 0; i < 256; ++i) ch->deliver(true, request(uuid(i), 5));
  EXPECT_FALSE(l->closed());
  f.clock.advance(1h);
  EXPECT_EQ(l->idleFor(), 1h) << "a queue that does not move is no activity";
  ch->deliver(true, request(uuid(256), 5));
  EXPECT_TRUE(l->closed());
  EXPECT_EQ(f.srv->links().find("L"), nullptr);
}

TEST_F(LinkServeTest, PullersThatReadNothingHoldNoDiskSlot) {
  // Four links whose pullers take nothing, then one that reads: every
  // transfer gets going, and the reading one gets its chunk whole.
  std::vector<std::shared_ptr<test::FakeChannel>> chans;
  for (int i = 0; i < 5; ++i) {
    auto [l, ch] = serving("L" + std::to_string(i));
    if (i < 4) ch->buffered = kSendHighWater + 1;
    chans.push_back(ch);
  }
  const std::string big = uuid(1), small = uuid(2);
  store(big, 100000);
  const std::string data = store(small, 11);
  for (int i = 0; i < 4; ++i) {
    chans[i]->deliver(true, request(big, 100000));
    // The header goes out in spite of the backlog; the chunk messages are what wait. A refusal, by
    // contrast, waits as a whole.
    EXPECT_EQ(chans[i]->sent(1).size(), 1u) << "link " << i << " has its header out";
  }
  chans[4]->deliver(true, request(small, 11));
  auto sent = chans[4]->sent(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].bytes, data);
  // There are two slots and four stalled links. If a stalled transfer kept its slot, the small
  // chunk would be stuck here.
  EXPECT_EQ(f.srv->diskSlots.waiting(), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(chans[i]->count(), 1u) << "still stalled: " << i;

  chans[0]->buffered = 0;
  chans[0]->fireLow();
  // 100000 bytes are six full messages (98304) and one of 1696, after the header.
  EXPECT_EQ(chans[0]->sent(1 + 7).size(), 1u + 7u) << "a puller that reads again gets the rest";
}

TEST_F(LinkServeTest, ABacklogThatNeverShrinksEndsTheLink) {
  struct Case {
    const char* what;
    bool stored;  // a chunk to send; else a refusal waits for the backlog
  };
  const Case cases[] = {{"chunk", true}, {"refusal", false}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "L" + std::to_string(++n);
    auto [l, ch] = serving(name);
    // Over the high mark from the start, so the sender waits at once and its stall time begins.
    ch->buffered = kSendHighWater + 100;
    const std::string id = uuid(n);
    if (c.stored) store(id, 40000);
    ch->deliver(true, request(id, 40000));
    if (c.stored) {
      ASSERT_EQ(ch->sent(1).size(), 1u) << c.what;
    }
    std::this_thread::sleep_for(1500ms);  // the sender re-tests once a second
    // Stops one second short of the limit, so the link must still be open when the backlog
    // shrinks.
    f.clock.advance(kSendStallLimit - 1s);
    ch->buffered = kSendHighWater + 50;  // a little went out: progress
    // Gives the sender time to see the smaller backlog and restart its count before the clock
    // moves again.
    std::this_thread::sleep_for(1500ms);
    f.clock.advance(kSendStallLimit);
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(l->closed()) << c.what << ": exactly the limit since the last progress";
    // Now 61 s since the last progress. The limit has to be exceeded, not just reached.
    f.clock.advance(1s);
    ASSERT_TRUE(ended(*l)) << c.what;
    EXPECT_EQ(f.srv->links().find(name), nullptr) << c.what;
    EXPECT_EQ(ch->count(), c.stored ? 1u : 0u) << c.what;
  }
  // The header is not part of the byte count, which is why 0 bytes are reported although one
  // message went out.
  EXPECT_NE(f.log().find("link L1: sending chunk " + uuid(1) + " made no progress for 60s (0 of 40000 bytes sent); closing"),
            std::string::npos)
      << f.log();
  EXPECT_NE(f.log().find("link L2: refusal of chunk " + uuid(2) + " made no progress for 60s; closing"),
            std::string::npos)
      << f.log();
  EXPECT_TRUE(eventsNamed("served").empty());
  EXPECT_TRUE(eventsNamed("serve_refused").empty());
}

TEST_F(LinkServeTest, ClosingWhileWaitingForASlotEndsTheTask) {
  // Takes both slots, so the serve task has to wait for one before it can send its header.
  f.srv->diskSlots.acquire();
  f.srv->diskSlots.acquire();
  auto [l, ch] = serving("L");
  const std::string id = uuid(1);
  store(id, 10);
  ch->deliver(true, request(id, 10));
  ASSERT_TRUE(waitingForASlot());
  l->close("closed by agent");
  // Joined while the slots are still taken, so it is the close that ends the wait and not a free
  // slot. The thread is then dropped from the list, because the destructor would join it a second
  // time.
  tasks.back().join();
  tasks.pop_back();
  f.srv->diskSlots.release();
  f.srv->diskSlots.release();
  EXPECT_EQ(ch->count(), 0u);
  EXPECT_TRUE(eventsNamed("served").empty());
  EXPECT_TRUE(eventsNamed("serve_refused").empty());
}

TEST_F(LinkServeTest, FailedSendEndsTheLinkAndFreesTheSlot) {
  const std::string id = uuid(1);
  store(id, 50000);
  // The channel is gone at the data header, or after the header and two
  // chunk messages.
  for (std::size_t failAfter : {0u, 3u}) {
    const std::string name = "L" + std::to_string(failAfter);
    auto [l, ch] = serving(name);
    ch->failAfter = failAfter;
    ch->deliver(true, request(id, 50000));
    ASSERT_TRUE(ended(*l)) << failAfter;
    EXPECT_EQ(f.srv->links().find(name), nullptr) << failAfter;
    // Counts the messages that got through, so nothing was sent after the failure.
    EXPECT_EQ(ch->count(), failAfter);
  }
  EXPECT_TRUE(eventsNamed("served").empty());
  EXPECT_TRUE(eventsNamed("serve_refused").empty());

  // Both slots are free again: two other links get their data headers out.
  auto [l1, ch1] = serving("L1");
  auto [l2, ch2] = serving("L2");
  // The backlog stalls both links right after their headers. A header needs a slot first, so if
  // each failed link above had kept one, neither would go out.
  ch1->buffered = ch2->buffered = kSendHighWater + 1;
  ch1->deliver(true, request(id, 50000));
  ch2->deliver(true, request(id, 50000));
  EXPECT_EQ(ch1->sent(1).size(), 1u);
  EXPECT_EQ(ch2->sent(1).size(), 1u);
}

TEST_F(LinkServeTest, FileShorterThanItsSizeAtReadEndsTheLink) {
  auto [l, ch] = serving("L");
  const std::string id = uuid(1);
  store(id, 40000);
  // The serve task checks the size, then waits for a disk slot: the file
  // shrinks in between.
  f.srv->diskSlots.acquire();
  f.srv->diskSlots.acquire();
  ch->deliver(true, request(id, 40000));
  // From here the size check is known to be done, so cutting the file changes what is read and not
  // whether the request is accepted.
  ASSERT_TRUE(waitingForASlot());
  std::filesystem::resize_file(f.dir / (id + ".bin"), 20000);
  f.srv->diskSlots.release();
  f.srv->diskSlots.release();
  // The header has already promised 40000 bytes, too late for a refusal, so ending the link is how
  // the puller learns of it.
  ASSERT_TRUE(ended(*l));
  auto sent = ch->sent();
  ASSERT_EQ(sent.size(), 3u) << "the header and the bytes read before the end";
  // The file's 20000 bytes went out as 16384 and 3616.
  EXPECT_EQ(sent[1].bytes.size() + sent[2].bytes.size(), 20000u);
  EXPECT_TRUE(eventsNamed("served").empty());
}

}  // namespace
}  // namespace zb
