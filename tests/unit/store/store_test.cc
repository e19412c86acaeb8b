/*
 * Follows a chunk from announcement to stored file on a real directory. newIncoming() checks the
 * id and size and opens a temporary file, write() appends to it while a count and a running hash
 * keep pace, and commit() compares both with what is expected before it renames the file to its
 * final name. A failed commit() and a discard() both remove the temporary file, and after any of
 * these the record is finished for good. Most checks therefore look at two things: the error text,
 * and the exact list of names left in the directory.
 */
#include "node/store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/hex.h"
#include "node/store/chunk_id.h"
#include "platform/fs.h"
#include "store/dir_files.h"
#include "system.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

// 9 MiB (9 * 1048576), which is also a whole number of 16384-byte pieces: 576.
constexpr std::int64_t kLimit = 9437184;
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// SHA-256 of "abc" (FIPS 180-2 example).
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Each test gets a new fixture and so a directory of its own, which is why names() can be compared
// with a complete list.
class StoreTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return joinPath(dir_, name); }
  void put(const std::string& name, const std::string& content) const { test::writeFile(path(name), content); }
  std::string content(const std::string& name) const { return test::readFile(path(name)); }
  std::vector<std::string> names() const { return test::fileNames(dir_); }
  // A record that has received all of data.
  std::shared_ptr<Incoming> received(const std::string& data) {
    // The announced size is the size of data, so the single write below must already report the
    // record complete.
    Result<std::shared_ptr<Incoming>> in =
        newIncoming(dir_, kId, static_cast<std::int64_t>(data.size()), kLimit);
    // The ASSERT macros return without a value and cannot be used in a function that has a result.
    // Callers check for null instead.
    EXPECT_TRUE(in.ok()) << in.error().text();
    if (!in.ok()) return nullptr;
    Result<bool> done = (*in)->write(data.data(), data.size());
    EXPECT_TRUE(done.ok() && *done);
    return *in;
  }

  // Must stay above dir_, which is initialized from it: members are built in the order they are
  // declared.
  test::TempDir tmp_{"zb-store-"};
  const std::string dir_ = tmp_.str();
};

TEST(ChunkId, Pattern) {
  struct Case {
    std::string id;
    bool ok;
  };
  // Apart from the empty id and those of 35 and 37 characters, the refused ids are 36 bytes long,
  // so a check of the length alone would let them through. They fail on a misplaced hyphen or a
  // wrong character; in the last one, the two bytes of a single UTF-8 letter fill the places of
  // two digits.
  const Case cases[] = {
      {kId, true},
      {upper(kId), true},
      {"0F8fad5b-D9cb-469f-A165-70867728950e", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"", false},
      {kId.substr(1), false},
      {kId + "0", false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165_70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"{f8fad5b-d9cb-469f-a165-70867728950}", false},
      {"0f8fad5b-d9cb-469f-a165-7086772895\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isChunkId(c.id), c.ok) << c.id;
}

TEST_F(StoreTest, RefusalsBeforeAnyFileExists) {
  struct Case {
    std::string id;
    std::int64_t size;
    std::string text;
  };
  // The id is checked before the size: a bad id with size 0 reports the id. Sizes from 1 to the
  // limit are in range, so the rows sit just outside both ends.
  const Case cases[] = {
      {"not-a-chunk", 10, "PROTOCOL: bad chunk id"},
      {"not-a-chunk", 0, "PROTOCOL: bad chunk id"},
      {kId, 0, "SIZE: size 0 out of range (max 9437184)"},
      {kId, -1, "SIZE: size -1 out of range (max 9437184)"},
      {kId, kLimit + 1, "SIZE: size 9437185 out of range (max 9437184)"},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<Incoming>> in = newIncoming(dir_, c.id, c.size, kLimit);
    ASSERT_FALSE(in.ok()) << c.text;
    EXPECT_EQ(in.error().text(), c.text);
    // The code is the part of the text before the first colon, for example SIZE.
    EXPECT_EQ(in.error().code(), c.text.substr(0, c.text.find(':')));
  }
  EXPECT_TRUE(names().empty());
}

TEST_F(StoreTest, NewIncomingNamesFilesByLowerCaseId) {
  // Without this the process's mask could take bits away, for example 077 would turn 0644 into
  // 0600, and the mode check below would depend on who runs the test.
  test::CreationMaskCleared unmasked;
  // Both records stay open together, one asked for in upper case and one in lower case, so they
  // compete for the same final name.
  Result<std::shared_ptr<Incoming>> a = newIncoming(dir_, upper(kId), kLimit, kLimit);
  Result<std::shared_ptr<Incoming>> b = newIncoming(dir_, kId, 1, kLimit);
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(b.ok()) << b.error().text();
  const Incoming& in = **a;
  EXPECT_EQ(in.chunkID(), kId);
  EXPECT_EQ(in.size(), kLimit);
  EXPECT_EQ(in.got(), 0);
  EXPECT_EQ(in.finalPath(), path(kId + ".bin"));
  std::string tmpName = fs::path(in.tmpPath()).filename().string();
  // Joining the bare name to the directory gives the path back, so the temporary file lies beside
  // its final file and the rename stays within one directory.
  EXPECT_EQ(in.tmpPath(), path(tmpName));
  EXPECT_TRUE(std::regex_match(tmpName, std::regex(kId + R"(\.bin\.p2p\.[0-9a-f]{12}\.tmp)")))
      << tmpName;
  EXPECT_EQ(fs::file_size(in.tmpPath()), 0u);
  // 0644; on Windows an ordinary file that is not read-only.
  EXPECT_EQ(fs::status(in.tmpPath()).permissions(), test::kWindows ? fs::perms(0666) : fs::perms(0644));
  EXPECT_TRUE(in.sha256.empty() && in.permit.empty());
  // Two receptions of one chunk never share a file.
  EXPECT_NE((*b)->tmpPath(), in.tmpPath());
  EXPECT_EQ(names().size(), 2u);
}

// A storage directory that does not exist is an error and is not created on the way.
TEST_F(StoreTest, CreateFailureIsIo) {
  Result<std::shared_ptr<Incoming>> in = newIncoming(path("missing"), kId, 10, kLimit);
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(in.error().text(), "IO: create temp: " + test::systemText("No such file or directory", test::kWinPathNotFound));
  EXPECT_TRUE(names().empty());
}

TEST_F(StoreTest, WritesAreCountedAndBoundedBySize) {
  Result<std::shared_ptr<Incoming>> r = newIncoming(dir_, kId, 10, kLimit);
  ASSERT_TRUE(r.ok());
  Incoming& in = **r;
  struct Step {
    std::string piece;
    std::string error;  // empty: accepted
    bool complete;
    std::int64_t got;
  };
  // A piece that would pass the announced size is refused whole: with 8 bytes received, "89X"
  // would make 11, so none of it is kept and "89" can still complete the record. An empty piece is
  // accepted at any time and just reports whether the record is complete, here false at 8 bytes
  // and true at 10.
  const Step steps[] = {
      {"", "", false, 0},
      {"01234567", "", false, 8},
      {"89X", "PROTOCOL: more bytes than announced (11 > 10)", false, 8},
      {"", "", false, 8},
      {"89", "", true, 10},
      {"", "", true, 10},
      {"!", "PROTOCOL: more bytes than announced (11 > 10)", false, 10},
  };
  for (const Step& s : steps) {
    Result<bool> done = in.write(s.piece.data(), s.piece.size());
    if (s.error.empty()) {
      ASSERT_TRUE(done.ok()) << done.error().text();
      EXPECT_EQ(*done, s.complete) << s.piece;
    } else {
      ASSERT_FALSE(done.ok()) << s.piece;
      EXPECT_EQ(done.error().text(), s.error);
    }
    EXPECT_EQ(in.got(), s.got) << s.piece;
    // The file is still open here, so accepted bytes must have reached the system by the time
    // write() returns, and refused ones must not have.
    EXPECT_EQ(fs::file_size(in.tmpPath()), static_cast<std::uintmax_t>(s.got)) << s.piece;
  }
  // The hash of "0123456789": the refused "89X" and "!" left no mark on it.
  EXPECT_EQ(in.sum(), "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");
}

TEST_F(StoreTest, SumFollowsTheBytesWithoutDisturbingThem) {
  Result<std::shared_ptr<Incoming>> r = newIncoming(dir_, kId, 3, kLimit);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*r)->write("a", 1).ok());
  // The hash of "a" alone. Asking for it part-way must not close the running hash, or the sum
  // after "bc" would not be that of "abc".
  EXPECT_EQ((*r)->sum(), "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
  ASSERT_TRUE((*r)->write("bc", 2).ok());
  EXPECT_EQ((*r)->sum(), kAbcSha);
  EXPECT_EQ((*r)->sum(), kAbcSha);
}

TEST_F(StoreTest, CommitOutcomes) {
  struct Case {
    const char* what;
    bool finalExists;
    std::int64_t expectedSize;
    std::string expectedSha;
    std::string error;  // empty: committed
  };
  // The row with the other size carries the right hash, and the row with the other hash the right
  // size, so each check must refuse by itself. The hash of 63 digits shows that a matching prefix
  // is not enough.
  const Case cases[] = {
      {"match", false, 3, kAbcSha, ""},
      {"hash in upper case", false, 3, upper(kAbcSha), ""},
      {"replaces existing final file", true, 3, kAbcSha, ""},
      {"other size", true, 4, kAbcSha, "SIZE: size 3, allowed 4"},
      {"other hash", true, 3, std::string(64, '0'), "HASH: hash mismatch"},
      {"hash cut short", false, 3, kAbcSha.substr(0, 63), "HASH: hash mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The row before may have left a final file; each row must start from what its finalExists
    // says.
    fs::remove(path(kId + ".bin"));
    if (c.finalExists) put(kId + ".bin", "older");
    std::shared_ptr<Incoming> in = received("abc");
    ASSERT_NE(in, nullptr);
    // The id given to commit() does not choose the file: the final name still comes from the id
    // the record was created with.
    Error err = in->commit({"ignored-id", c.expectedSize, c.expectedSha});
    EXPECT_EQ(err.text(), c.error);
    // A refused commit leaves the older file as it was, or no file if there was none; a successful
    // one leaves the new content.
    std::string expectFinal = !c.error.empty() ? (c.finalExists ? "older" : "") : "abc";
    if (expectFinal.empty()) {
      EXPECT_EQ(names(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(names(), std::vector<std::string>{kId + ".bin"});
      EXPECT_EQ(content(kId + ".bin"), expectFinal);
    }
    // Finished either way: no second commit, and a discard changes nothing.
    EXPECT_EQ(in->commit({kId, 3, kAbcSha}).text(), "PROTOCOL: already finished");
    // Must not touch the final file, which by now may be the one just stored.
    in->discard();
    EXPECT_EQ(names().size(), expectFinal.empty() ? 0u : 1u);
  }
}

TEST_F(StoreTest, ChunkOfTheLimitArrivesIntact) {
  std::string data(kLimit, '\0');
  // The multiplication mixes the index into every byte, so neighbouring pieces differ and a
  // swapped or repeated piece would change the hash.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  Result<std::shared_ptr<Incoming>> r = newIncoming(dir_, kId, kLimit, kLimit);
  ASSERT_TRUE(r.ok()) << r.error().text();
  Incoming& in = **r;
  constexpr std::size_t kPiece = 16384;
  for (std::size_t off = 0; off < data.size(); off += kPiece) {
    Result<bool> done = in.write(data.data() + off, kPiece);
    ASSERT_TRUE(done.ok()) << done.error().text();
    // Complete only with the 576th piece, neither earlier nor later.
    EXPECT_EQ(*done, off + kPiece == data.size());
  }
  // The expected hash is computed here, apart from the record's own.
  Digest d = sha256(data);
  ASSERT_TRUE(in.commit({kId, kLimit, hexEncode(d.data(), d.size())}).ok());
  EXPECT_EQ(names(), std::vector<std::string>{kId + ".bin"});
  // EXPECT_TRUE, so that a failure does not print two strings of 9 MiB.
  EXPECT_TRUE(content(kId + ".bin") == data);
}

// The hash is worked out on another thread: the check must wait for every
// byte, so a chunk that differs from the expected one in its very last byte
// is refused, and the same bytes with the right hash are stored.
TEST_F(StoreTest, HashCoversTheLastByteOfAManyPieceChunk) {
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 9));
  std::string other = data;
  // Flips the lowest bit of the last byte; the 1048575 bytes before it stay equal.
  other.back() = static_cast<char>(other.back() ^ 1);
  struct Case {
    Digest expected;
    std::string error;
  };
  // The refused case runs first. Its temporary file must be gone afterwards, as the list of names
  // below allows only the final file of the second case.
  for (const Case& c : {Case{sha256(other), "HASH: hash mismatch"}, Case{sha256(data), ""}}) {
    Result<std::shared_ptr<Incoming>> r = newIncoming(dir_, kId, static_cast<std::int64_t>(data.size()), kLimit);
    ASSERT_TRUE(r.ok()) << r.error().text();
    for (std::size_t off = 0; off < data.size(); off += 16384) ASSERT_TRUE((*r)->write(data.data() + off, 16384).ok());
    Error err = (*r)->commit({kId, static_cast<std::int64_t>(data.size()), hexEncode(c.expected.data(), 32)});
    EXPECT_EQ(err.text(), c.error);
  }
  EXPECT_EQ(names(), std::vector<std::string>{kId + ".bin"});
  EXPECT_TRUE(content(kId + ".bin") == data);
}

TEST_F(StoreTest, RenameFailureLeavesTheTargetAlone) {
  // A directory in the final file's place cannot be replaced by a file.
  fs::create_directory(path(kId + ".bin"));
  // With a file inside, the directory is not empty, and its content can be checked after the
  // failed rename.
  put(kId + ".bin/inside", "x");
  std::shared_ptr<Incoming> in = received("abc");
  ASSERT_NE(in, nullptr);
  Error err = in->commit({kId, 3, kAbcSha});
  EXPECT_EQ(err.text(), "IO: rename: " + test::systemText("Is a directory", test::kWinAccessDenied));
  // The hash and size matched, so only the rename failed, yet the temporary file is removed here
  // too.
  EXPECT_EQ(names(), std::vector<std::string>{kId + ".bin"});
  EXPECT_EQ(content(kId + ".bin/inside"), "x");
}

// Stops a reception at 2 of 3 bytes. Afterwards a write reports a closed file, a commit reports a
// finished record, and a second discard does nothing.
TEST_F(StoreTest, DiscardRemovesTheTemporaryFile) {
  Result<std::shared_ptr<Incoming>> r = newIncoming(dir_, kId, 3, kLimit);
  ASSERT_TRUE(r.ok());
  Incoming& in = **r;
  ASSERT_TRUE(in.write("ab", 2).ok());
  in.discard();
  EXPECT_TRUE(names().empty());
  Result<bool> late = in.write("c", 1);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "IO: write: file closed");
  EXPECT_EQ(in.commit({kId, 3, kAbcSha}).text(), "PROTOCOL: already finished");
  in.discard();
  EXPECT_TRUE(names().empty());
}

// A link closing while its chunk arrives: discard() on another thread at
// every point of a reception. The write in flight must complete or fail with
// IO, nothing may use a closed handle, and the record must stay finished.
TEST_F(StoreTest, DiscardDuringWrite) {
  constexpr int kRounds = 300;
  constexpr int kPieces = 24;
  const std::string piece(8192, 'z');
  for (int round = 0; round < kRounds; ++round) {
    Result<std::shared_ptr<Incoming>> r =
        newIncoming(dir_, kId, kPieces * static_cast<std::int64_t>(piece.size()), kLimit);
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::shared_ptr<Incoming> in = *r;
    std::atomic<int> written{0};
    std::atomic<bool> stopped{false};
    // This and complete are plain variables: the writer thread sets them, and they are read only
    // after join(), which orders the accesses.
    Error writeErr;
    bool complete = false;
    std::thread writer([&] {
      for (int i = 0; i < kPieces; ++i) {
        Result<bool> done = in->write(piece.data(), piece.size());
        if (!done.ok()) {
          writeErr = done.error();
          break;
        }
        complete = *done;
        // Counted after write() has returned, so the count the main thread sees is of whole
        // pieces. The next write may already be running when the discard comes, which is the
        // overlap wanted here.
        written.fetch_add(1);
      }
      stopped.store(true);
    });
    // Spread the discard over the whole reception, from before the first
    // piece to after the last.
    int target = round % (kPieces + 2);
    while (written.load() < target && !stopped.load()) std::this_thread::yield();
    // With 24 pieces the target runs from 0 to 25. At 0 the discard does not wait for the writer
    // at all, at 24 it follows the last piece counted, and 25 is never reached, so there only
    // stopped ends the wait.
    in->discard();
    writer.join();
    if (writeErr) {
      EXPECT_EQ(writeErr.text(), "IO: write: file closed") << "round " << round;
    } else {
      // No error means that the discard came too late to stop any write, so the last piece must
      // have completed the record.
      EXPECT_TRUE(complete) << "round " << round;
    }
    // Even a record that received all its bytes must not be committed once discarded.
    EXPECT_EQ(in->commit({kId, in->size(), in->sum()}).text(), "PROTOCOL: already finished");
    EXPECT_TRUE(names().empty()) << "round " << round;
  }
}

TEST_F(StoreTest, SweepRemovesOnlyTemporaryNames) {
  // Names of others that merely look like ours stay. Windows names ignore
  // case, so the upper-case one has a name of its own.
  const std::vector<std::string> others = {
      "E.BIN.P2P.0.TMP", "a.bin.p2p.0.tmp", "b.bin", "backup.bin.p2p..tmp", "c.tmp", "notes.bin.p2p.keep.tmp"};
  for (const std::string& name : others) put(name, "x");
  // Still open during the sweep, yet its file is counted among the 2 removed: the sweep goes by
  // names and spares no reception under way.
  Result<std::shared_ptr<Incoming>> left = newIncoming(dir_, kId, 3, kLimit);
  ASSERT_TRUE(left.ok());
  put(kId + ".bin.p2p.0123456789ab.tmp", "x");
  EXPECT_EQ(removeStaleTemps(dir_), 2);
  // Windows lists a removed file until its last handle is closed.
  left.value().reset();
  // names() is compared in order, so the list above has to stay sorted by byte value.
  EXPECT_EQ(names(), others);
  EXPECT_EQ(removeStaleTemps(dir_), 0);
  // A missing directory counts as nothing removed, not as a failure.
  EXPECT_EQ(removeStaleTemps(path("missing")), 0);
}

}  // namespace
}  // namespace zb
