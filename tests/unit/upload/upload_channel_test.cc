/*
 * Drives the upload protocol by handing messages to an UploadChannel and reading its replies from
 * a fake channel. A text PUT announces a chunk and the binary messages after it bring its bytes.
 * Once the last byte is in, a detached thread waits for the allowance, checks the chunk, stores it
 * and replies. Such replies come after the call has returned, so tests wait with texts(n) before
 * they look at files or events. Slots, budget and allowances belong to the session, which several
 * channels can share.
 */
#include "node/upload/upload_channel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/format.h"
#include "base/hex.h"
#include "fakes.h"
#include "node/janitor.h"
#include "node_fixture.h"

namespace zb {
namespace {

using namespace std::chrono_literals;

const std::string kU = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
const std::string ku = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

std::string sha(std::string_view s) {
  Digest d = sha256(s);
  return hexEncode(d.data(), d.size());
}

std::string uuid(int i) {
  char buf[40];
  // uuid(2) gives 00000002-0000-4000-8000-000000000000. It has no letters, so it reads the same
  // after lower-casing and can be compared with replies directly.
  std::snprintf(buf, sizeof buf, "%08d-0000-4000-8000-000000000000", i);
  return buf;
}

class UploadTest : public ::testing::Test {
 protected:
  UploadTest() {
    sess = newSession(*f.srv, "S1", f.clock.wallNow() + std::chrono::hours(1), {});
    ch = std::make_shared<test::FakeChannel>();
    up = std::make_unique<UploadChannel>(sess, ch);
    // Counted last, so that threads already running once the fixture is built are not waited for.
    threadsAtStart_ = threads();
  }
  // Finish tasks are detached threads that free their slot after the reply
  // a test waits for, reading the server record's clock as they do; the
  // fixture must outlive them. Waits until the threads started since the
  // fixture was made have ended.
  ~UploadTest() override {
    // This body runs before the members are destroyed, so finish tasks still find the session and
    // server alive. The deadline keeps a stuck thread from hanging the run.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (threads() > threadsAtStart_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  static std::size_t threads() { return test::threadCount(); }
  void text(const std::string& t) { up->onMessage(true, t); }
  void bytes(const std::string& b) { up->onMessage(false, b); }
  // A chunk still being received or checked lies in a .tmp file, so an empty list means nothing
  // was left behind.
  std::vector<std::string> tmpFiles() {
    std::vector<std::string> out;
    for (const auto& n : f.files()) {
      if (n.ends_with(".tmp")) out.push_back(n);
    }
    return out;
  }
  // A missing file reads as an empty string, which differs from the contents the tests expect.
  std::string fileOf(const std::string& id) {
    std::ifstream in(f.dir / (id + ".bin"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<nlohmann::json> eventsNamed(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (auto& e : f.events()) {
      if (e["event"] == name) out.push_back(e);
    }
    return out;
  }

  test::NodeFixture f;
  std::shared_ptr<Session> sess;
  std::shared_ptr<test::FakeChannel> ch;
  std::unique_ptr<UploadChannel> up;

 private:
  std::size_t threadsAtStart_ = 0;
};

TEST(ParsePut, Table) {
  const std::string h64(64, 'A'), p64(64, 'b');
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    std::int64_t size;
  };
  // Errors are compared as prefixes, so a case may give just the beginning. A command has three
  // fields, or five with hash and permit; four are refused as unknown. Leading zeros and a plus
  // sign are accepted in the size, but 9223372036854775808 is one more than a signed 64-bit number
  // holds. Hash and permit need exactly 64 characters: the last two cases have 63 and 65.
  const Case cases[] = {
      {"PUT " + kU + " 5", "", 5},
      {"  PUT\t" + kU + "\n+5\r\n", "", 5},
      {"PUT " + kU + " 0005", "", 5},
      {"PUT " + kU + " 5 " + h64 + " " + p64, "", 5},
      {"PUT\xc2\xa0" + kU + "\xe2\x80\x83" "5", "", 5},  // Unicode white space separates too
      {"put " + kU + " 5", "PROTOCOL: unknown command \"put " + kU + " 5\"", 0},
      {"PUT " + kU + " 5 " + h64, "PROTOCOL: unknown command", 0},
      {"PUT " + kU, "PROTOCOL: unknown command", 0},
      {"", "PROTOCOL: unknown command \"\"", 0},
      {"PUT nope 5", "PROTOCOL: bad chunk id", 0},
      {"PUT " + kU + " 0", "PROTOCOL: bad size", 0},
      {"PUT " + kU + " -3", "PROTOCOL: bad size", 0},
      {"PUT " + kU + " 12x", "PROTOCOL: bad size", 0},
      {"PUT " + kU + " 9223372036854775808", "PROTOCOL: bad size", 0},
      {"PUT " + kU + " 5 " + h64.substr(1) + " " + p64, "PROTOCOL: bad permit", 0},
      {"PUT " + kU + " 5 " + h64 + " " + p64 + "c", "PROTOCOL: bad permit", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<PutCommand> r = parsePut(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->chunkId, ku);
      EXPECT_EQ(r->size, c.size);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
  auto cmd = parsePut("PUT " + kU + " 5 " + h64 + " " + p64);
  EXPECT_EQ(cmd->sha256, std::string(64, 'a'));
  // An unknown command is quoted up to 60 characters, then cut with dots, so a long message cannot
  // fill the error text.
  auto longText = std::string(100, 'x');
  EXPECT_EQ(parsePut(longText).error().text(), "PROTOCOL: unknown command \"" + std::string(60, 'x') + "...\"");
}

TEST_F(UploadTest, AllowedChunkInPiecesIsStoredThenAcknowledged) {
  sess->allow({{ku, 5, sha("hello")}});
  text("PUT " + kU + " 5");
  bytes("he");
  bytes("llo");
  // The reply is sent after the chunk is stored, so the file and the event can be checked without
  // another wait.
  EXPECT_EQ(ch->texts(1), std::vector<std::string>{"OK " + ku});
  EXPECT_EQ(fileOf(ku), "hello");
  auto stored = eventsNamed("stored");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], (nlohmann::json{{"event", "stored"}, {"session_id", "S1"}, {"chunk_id", ku},
                                       {"size", 5}, {"sha256", sha("hello")}}));
  EXPECT_TRUE(tmpFiles().empty());
  EXPECT_FALSE(ch->closed());
}

TEST_F(UploadTest, PermitChunks) {
  sess->permitKey = std::vector<std::uint8_t>(16, 7);
  // A permit stands in for an allowance: it is the HMAC-SHA256, under the session's permit key, of
  // the lower-case id, the size and the hash joined by bars. Changing one of the three gives
  // another tag.
  Digest tag = hmacSha256(sess->permitKey.data(), 16, ku + "|3|" + sha("abc"));
  std::string permit = hexEncode(tag.data(), tag.size());
  text("PUT " + kU + " 3 " + toLowerAscii(sha("abc")) + " " + permit);
  bytes("abc");
  EXPECT_EQ(ch->texts(1).at(0), "OK " + ku);
  // Same chunk, permit for another size.
  text("PUT " + kU + " 3 " + sha("abc") + " " + std::string(64, '0'));
  bytes("abc");
  EXPECT_EQ(ch->texts(2).at(1), "ERR " + ku + " NOT_ALLOWED");
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(UploadTest, PermitWithoutKeyIsRefused) {
  // The permit is well formed and passes parsing; it is refused once the bytes are in, because the
  // session has no key to check it with.
  text("PUT " + kU + " 3 " + sha("abc") + " " + std::string(64, 'f'));
  bytes("abc");
  EXPECT_EQ(ch->texts(1).at(0), "ERR " + ku + " NOT_ALLOWED");
  EXPECT_EQ(eventsNamed("rejected").at(0)["code"], "NOT_ALLOWED");
}

TEST_F(UploadTest, RefusalsThatCloseTheChannel) {
  struct Case {
    std::vector<std::pair<bool, std::string>> messages;  // (isText, payload)
    std::string reply;
  };
  // The reply carries a dash when no chunk is known, and the chunk's id once a command has parsed.
  // 9437185 is one byte over 9 MiB, and the last case sends six bytes for an announced five.
  const Case cases[] = {
      {{{true, "put " + ku + " 5"}}, "ERR - PROTOCOL"},
      {{{true, "PUT " + ku + " 0"}}, "ERR - PROTOCOL"},
      {{{true, "PUT " + ku + " 5 " + std::string(63, 'a') + " " + std::string(64, 'a')}}, "ERR - PROTOCOL"},
      {{{false, "xx"}}, "ERR - PROTOCOL"},
      {{{true, "PUT " + ku + " 9437185"}}, "ERR " + ku + " SIZE"},
      {{{true, "PUT " + ku + " 5"}, {false, "123456"}}, "ERR " + ku + " PROTOCOL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Each case needs a new channel because the previous one is closed. The session is shared, so
    // a slot lost in one case would show in the count below.
    auto channel = std::make_shared<test::FakeChannel>();
    UploadChannel u(sess, channel);
    for (const auto& [isText, payload] : c.messages) u.onMessage(isText, payload);
    // What the uploader sent before it saw the close is ignored.
    u.onMessage(true, "PUT " + kU + " 1");
    u.onMessage(false, "x");
    auto replies = channel->texts(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], c.reply);
    EXPECT_TRUE(channel->closed());
    EXPECT_TRUE(tmpFiles().empty());
    // Every slot came back.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(sess->acquire());
    for (int i = 0; i < 8; ++i) sess->release();
  }
  EXPECT_NE(f.log().find("session S1: chunk -: PROTOCOL: unknown command \"put " + ku + " 5\""), std::string::npos)
      << f.log();
}

TEST_F(UploadTest, LargestChunkIsAccepted) {
  // Exactly 9 MiB is still allowed. The temporary file exists as soon as the command is accepted,
  // before a byte arrives, and closing removes it without a reply.
  text("PUT " + kU + " 9437184");
  EXPECT_EQ(tmpFiles().size(), 1u);
  up->onClose();
  EXPECT_TRUE(tmpFiles().empty());
  EXPECT_TRUE(ch->texts(0, 0s).empty());
}

TEST_F(UploadTest, CommandInterruptingAChunk) {
  sess->allow({{uuid(2), 1, sha("z")}});
  text("PUT " + kU + " 5");
  bytes("ab");
  // Three bytes of the first chunk are still due. The new command ends that chunk with an error
  // but leaves the channel open, unlike bytes beyond the announced size.
  text("PUT " + uuid(2) + " 1");
  bytes("z");
  auto replies = ch->texts(2);
  EXPECT_EQ(replies.at(0), "ERR " + ku + " PROTOCOL");
  EXPECT_EQ(replies.at(1), "OK " + uuid(2));
  EXPECT_FALSE(ch->closed());
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(UploadTest, UploaderTakingNoRepliesIsCutOff) {
  // The backlog may equal the limit; one more and the next reply closes the channel instead of
  // being sent.
  ch->buffered = kReplyBacklogLimit;
  text("PUT " + kU + " 5");
  bytes("ab");
  text("PUT " + kU + " 5");  // interrupts the first: a refusal, still sent
  EXPECT_EQ(ch->texts(1).at(0), "ERR " + ku + " PROTOCOL");
  EXPECT_FALSE(ch->closed());
  ch->buffered = kReplyBacklogLimit + 1;
  text("PUT " + kU + " 5");
  EXPECT_TRUE(ch->closed());
  EXPECT_EQ(ch->texts(1).size(), 1u) << "no reply once the backlog is over the limit";
  up->onClose();
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(UploadTest, BusyChunkIsDrained) {
  // Eight chunks wait in finish for allowances that come later.
  for (int i = 0; i < 8; ++i) {
    text("PUT " + uuid(i) + " 1");
    bytes("x");
  }
  // All eight slots are held by the waiting chunks, so this one is refused at the command. Its 100
  // bytes, 60 and then 40, are swallowed; the next byte belongs to no chunk and closes the
  // channel.
  text("PUT " + kU + " 100");
  EXPECT_EQ(ch->texts(1).at(0), "ERR " + ku + " BUSY");
  bytes(std::string(60, 'd'));
  bytes(std::string(40, 'd'));
  EXPECT_EQ(ch->texts(1, 0s).size(), 1u) << "drained silently";
  bytes("q");
  EXPECT_EQ(ch->texts(2).at(1), "ERR - PROTOCOL");
  EXPECT_TRUE(ch->closed());
  std::vector<AllowedChunk> grants;
  for (int i = 0; i < 8; ++i) grants.push_back({uuid(i), 1, sha("x")});
  // The grants must come while the eight finish tasks are still waiting; a wait that had run out
  // would end in NOT_ALLOWED.
  sess->allow(grants);
  for (int i = 0; i < 1000 && eventsNamed("stored").size() < 8; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(eventsNamed("stored").size(), 8u) << "committed although the channel closed";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(fileOf(uuid(i)), "x");
  EXPECT_EQ(ch->texts(2).size(), 2u) << "replies to a closed channel are dropped";
  EXPECT_NE(f.log().find("reply failed"), std::string::npos);
}

TEST_F(UploadTest, CommandDuringDrainStartsANewChunk) {
  // Slots are taken straight from the session, so no finish tasks run and one can be given back at
  // a chosen moment.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(sess->acquire());
  text("PUT " + kU + " 10");
  bytes("1234");
  // Without a free slot the second command would be refused as BUSY too. Six drained bytes are
  // still due then, but dropping them brings no second error.
  sess->release();
  sess->allow({{uuid(1), 2, sha("ok")}});
  text("PUT " + uuid(1) + " 2");
  bytes("ok");
  auto replies = ch->texts(2);
  EXPECT_EQ(replies, (std::vector<std::string>{"ERR " + ku + " BUSY", "OK " + uuid(1)}));
  EXPECT_FALSE(ch->closed());
}

TEST_F(UploadTest, SizeAndBudgetRefusalsAfterTheBytes) {
  sess->budget = 10;
  // Chunk 1 announces 6 bytes against an allowed 5; its hash matches, so size alone fails it.
  // Chunk 2 then takes 6 of the 10, which would not fit had chunk 1 kept its 6. Chunk 3 wants 5 of
  // the remaining 4 and gets SPACE, and chunk 4 fits exactly.
  sess->allow({{uuid(1), 5, sha("123456")}, {uuid(2), 6, sha("abcdef")}, {uuid(3), 5, sha("12345")},
               {uuid(4), 4, sha("1234")}});
  text("PUT " + uuid(1) + " 6");
  bytes("123456");
  EXPECT_EQ(ch->texts(1).at(0), "ERR " + uuid(1) + " SIZE");
  text("PUT " + uuid(2) + " 6");
  bytes("abcdef");
  EXPECT_EQ(ch->texts(2).at(1), "OK " + uuid(2)) << "the failed commit gave its bytes back";
  text("PUT " + uuid(3) + " 5");
  bytes("12345");
  EXPECT_EQ(ch->texts(3).at(2), "ERR " + uuid(3) + " SPACE");
  text("PUT " + uuid(4) + " 4");
  bytes("1234");
  EXPECT_EQ(ch->texts(4).at(3), "OK " + uuid(4));
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(UploadTest, HashMismatchIsRefused) {
  sess->allow({{kU, 3, sha("abc")}});
  text("PUT " + kU + " 3");
  // Same length as allowed, so only the hash can refuse it.
  bytes("abd");
  EXPECT_EQ(ch->texts(1).at(0), "ERR " + ku + " HASH");
  EXPECT_TRUE(f.files().empty());
}

TEST_F(UploadTest, ChannelClosedMidChunk) {
  text("PUT " + kU + " 5");
  bytes("ab");
  // An uploader going away is not a refusal: no event is written, but the file and the slot must
  // still be given back.
  up->onClose();
  EXPECT_TRUE(tmpFiles().empty());
  EXPECT_TRUE(eventsNamed("rejected").empty());
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(sess->acquire()) << "the slot came back";
}

TEST_F(UploadTest, TemporaryFileCannotBeCreated) {
  // With the directory gone the temporary file cannot be opened, so the command itself is answered
  // with IO. Unlike BUSY, this starts no drain: the bytes that follow count as stray and close the
  // channel.
  std::filesystem::remove_all(f.dir);
  text("PUT " + kU + " 2");
  EXPECT_EQ(ch->texts(1).at(0), "ERR " + ku + " IO");
  EXPECT_FALSE(ch->closed());
  bytes("ab");
  EXPECT_EQ(ch->texts(2).at(1), "ERR - PROTOCOL");
  EXPECT_TRUE(ch->closed());
  std::filesystem::create_directories(f.dir);
}

TEST_F(UploadTest, NoAllowanceInTimeIsRefused) {
  text("PUT " + kU + " 1");
  bytes("x");
  // The wait for an allowance runs out in real time, so the test allows up to 30 s for the reply.
  auto replies = ch->texts(1, std::chrono::seconds(30));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], "ERR " + ku + " NOT_ALLOWED");
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(UploadTest, ChunksWhoseBytesStoppedLetTheJanitorEndTheSession) {
  // Eight chunks announced, one byte of each, then nothing: the session
  // still ends as idle, and closing its channels throws the chunks away.
  std::vector<std::shared_ptr<test::FakeChannel>> chans;
  std::vector<std::unique_ptr<UploadChannel>> ups;
  for (int i = 0; i < 8; ++i) {
    chans.push_back(std::make_shared<test::FakeChannel>());
    ups.push_back(std::make_unique<UploadChannel>(sess, chans.back()));
    ups.back()->onMessage(true, format("PUT %s 5", uuid(i)));
    ups.back()->onMessage(false, "x");
  }
  EXPECT_EQ(tmpFiles().size(), 8u);
  // The sweep is handed only the server, so the session must be registered there to be found.
  ASSERT_FALSE(f.srv->sessions().add(sess).error);
  f.clock.advance(119s);
  // The second of five bytes, so the chunk stays incomplete, but it restarts the idle time for the
  // whole session. At the first sweep 119 s have passed since then, not 238, and the session
  // stays; two more seconds make 121 and it is closed.
  ups[0]->onMessage(false, "y");  // still arriving on one of them
  f.clock.advance(119s);
  sweep(*f.srv);
  EXPECT_FALSE(sess->closed()) << "a chunk still receiving keeps its session";
  f.clock.advance(2s);
  sweep(*f.srv);
  EXPECT_TRUE(sess->closed());
  EXPECT_EQ(eventsNamed("session_closed").size(), 1u);
  // Files and slots are given back by each channel's onClose, which the test has to call itself.
  for (auto& u : ups) u->onClose();
  EXPECT_TRUE(tmpFiles().empty());
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(sess->acquire()) << "every slot came back";
}

}  // namespace
}  // namespace zb
