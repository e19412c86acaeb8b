/*
 * Checks the table that ties each requested chunk to the one request waiting for it. A request
 * enters, is handed a temporary file when its data header comes, stops being current once its
 * bytes are in, and leaves the table with its result. The steps share a single current slot, so
 * one arrival blocks the header of another chunk. No link or channel is involved: the tests call
 * the table directly and look at the requests' results and at the storage directory.
 */
#include "node/link/pull_table.h"

#include <gtest/gtest.h>

#include "node_fixture.h"

namespace zb {
namespace {

const std::string kA = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string kB = "11111111-2222-3333-4444-555555555555";

class PullTableTest : public ::testing::Test {
 protected:
  // Each call makes a new object, so two requests for one chunk ID can be told apart by pointer.
  std::shared_ptr<PullReq> req(const std::string& id) {
    auto r = std::make_shared<PullReq>();
    r->chunkID = id;
    r->size = 5;
    return r;
  }
  // A temporary file for r with a few of its bytes in.
  std::shared_ptr<Incoming> fileFor(const PullReq& r) {
    auto in = newIncoming(f.srv->storageDir, r.chunkID, r.size, f.srv->maxChunk);
    EXPECT_TRUE(in.ok());
    EXPECT_TRUE((*in)->write("ab", 2).ok());
    return *in;
  }
  std::size_t tmpFiles() {
    std::size_t n = 0;
    for (auto& name : f.files()) n += name.ends_with(".tmp");
    return n;
  }

  test::NodeFixture f;
  PullTable t;
};

TEST_F(PullTableTest, OneRequestPerChunk) {
  EXPECT_TRUE(t.empty());
  auto a = req(kA);
  ASSERT_FALSE(t.enter(a));
  EXPECT_FALSE(t.empty());
  EXPECT_EQ(t.find(kA), a);
  EXPECT_EQ(t.find(kB), nullptr);
  EXPECT_EQ(t.enter(req(kA)).text(), "BUSY: chunk already requested");
  EXPECT_EQ(t.find(kA), a) << "the first request stays";
}

TEST_F(PullTableTest, EachRequestGetsOneResult) {
  auto a = req(kA);
  ASSERT_FALSE(t.enter(a));
  // Same chunk ID but another object: a match by ID alone would wrongly complete a.
  t.finish(req(kA), codedError("MISSING", "source refused"));
  EXPECT_FALSE(a->done.peek().has_value()) << "another request for the chunk is not this one";
  t.finish(a, Error());
  ASSERT_TRUE(a->done.peek().has_value());
  // The optional says whether a result is there; the Error inside it is false on success.
  EXPECT_FALSE(*a->done.peek());
  EXPECT_TRUE(t.empty());
  t.finish(a, codedError("IO", "late"));
  EXPECT_FALSE(*a->done.peek()) << "a later result is dropped";
  EXPECT_FALSE(t.enter(req(kA))) << "the chunk may be asked for again";
}

TEST_F(PullTableTest, DataHeaderRules) {
  auto a = req(kA);
  auto b = req(kB);
  ASSERT_FALSE(t.enter(a));
  ASSERT_FALSE(t.enter(b));
  EXPECT_EQ(t.awaitingHeader(kB), b);
  EXPECT_EQ(t.awaitingHeader("nope"), nullptr);

  ASSERT_TRUE(t.receive(a, fileFor(*a)));
  EXPECT_EQ(t.current(), a);
  EXPECT_EQ(t.awaitingHeader(kB), nullptr) << "one chunk arrives at a time";
  t.endCurrent(b);
  EXPECT_EQ(t.current(), a) << "only the current request ends its arrival";
  t.endCurrent(a);
  EXPECT_EQ(t.current(), nullptr);
  EXPECT_EQ(t.awaitingHeader(kA), nullptr) << "its bytes all came: it commits until its result";
  EXPECT_EQ(t.awaitingHeader(kB), b);

  t.finish(b, Error());
  auto late = fileFor(*b);
  EXPECT_FALSE(t.receive(b, late)) << "a request with its result takes no file";
  EXPECT_EQ(b->in, nullptr);
  EXPECT_EQ(t.current(), nullptr);
  // A refused file stays with the caller, who has to discard it. The file of a is still in a->in,
  // because endCurrent only frees the current slot.
  late->discard();
  a->in->discard();
}

TEST_F(PullTableTest, CloseFailsEveryRequestAndDiscardsTheCurrentFile) {
  auto a = req(kA);
  auto b = req(kB);
  ASSERT_FALSE(t.enter(a));
  ASSERT_FALSE(t.enter(b));
  ASSERT_TRUE(t.receive(a, fileFor(*a)));
  ASSERT_EQ(tmpFiles(), 1u);

  t.close(codedError("CLOSED", "link closed: bye"));
  for (auto& r : {a, b}) {
    auto got = r->done.peek();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text(), "CLOSED: link closed: bye");
  }
  EXPECT_EQ(tmpFiles(), 0u);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.current(), nullptr);
  // A late request gets this fixed text, not the reason that was passed to close.
  EXPECT_EQ(t.enter(req(kA)).text(), "CLOSED: link closed");
  EXPECT_TRUE(t.empty());

  auto c = req(kB);
  auto file = fileFor(*c);
  EXPECT_FALSE(t.receive(c, file)) << "nothing becomes current once closed";
  file->discard();
  t.close(codedError("CLOSED", "again"));
  EXPECT_EQ(a->done.peek()->text(), "CLOSED: link closed: bye");
}

}  // namespace
}  // namespace zb
