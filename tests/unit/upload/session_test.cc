/*
 * Exercises a session's bookkeeping: allowed chunks, reserved bytes, slots in use and time without
 * activity. A slot taken with acquire goes back through release, or through releaseReceived once
 * received was called for it, and idle time depends on which of the two states a chunk is in. Idle
 * time follows the fixture's clock, which the tests move by hand, while waiting for an allowance
 * takes real time and needs a second thread.
 */
#include "node/upload/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "node_fixture.h"

namespace zb {
namespace {

using namespace std::chrono_literals;

const std::string kU = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
const std::string ku = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string kV = "11111111-2222-3333-4444-555555555555";

class SessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<Session> make(std::vector<AllowedChunk> chunks = {}) {
    return newSession(*f.srv, "S1", f.clock.wallNow() + 1h, chunks);
  }
  test::NodeFixture f;
};

TEST_F(SessionTest, AllowKeepsValidEntriesUnderLowerCaseIds) {
  // Both kU entries fold to the same lower-case id, so the later one, size 6, replaces the first.
  // The malformed id and the sizes 0 and -1 are dropped without failing the rest.
  auto s = make({{kU, 5, "first"}, {kU, 6, "second"}, {"not-a-uuid", 5, "x"}, {kV, 0, "x"}, {kV, -1, "x"}});
  auto got = s->waitAllowed(ku, 0ns);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ChunkID, ku);
  EXPECT_EQ(got->Size, 6);
  EXPECT_EQ(got->SHA256, "second");
  EXPECT_FALSE(s->waitAllowed(kV, 0ns).ok());
  EXPECT_FALSE(s->waitAllowed(kU, 0ns).ok()) << "look-ups use the lower-case id";
}

TEST_F(SessionTest, WaitAllowedWakesOnAllowAndTimesOut) {
  auto s = make();
  std::thread granter([&] {
    std::this_thread::sleep_for(30ms);
    s->allow({});  // an empty list wakes the waiter, which keeps waiting
    std::this_thread::sleep_for(30ms);
    s->allow({{kU, 5, "h"}});
  });
  // The grant comes after about 60 ms, so finishing under 5 s proves a wake-up rather than the 10
  // s timeout.
  auto start = std::chrono::steady_clock::now();
  auto got = s->waitAllowed(ku, 10s);
  granter.join();
  ASSERT_TRUE(got.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "woken by the allowance, not the timeout";
  EXPECT_FALSE(s->waitAllowed(std::string(kV.size(), '0'), 20ms).ok());
  EXPECT_TRUE(s->waitAllowed(ku, 0ns).ok()) << "a stored chunk's allowance stays";
}

TEST_F(SessionTest, BudgetTable) {
  struct Case {
    std::int64_t budget;
    std::vector<std::pair<std::int64_t, bool>> steps;
  };
  // A refused reservation takes nothing: of 10, 6 fits, 5 is refused, and 4 still fits. Budgets of
  // 0 and -5 set no limit.
  const Case cases[] = {
      {1000, {{600, true}, {400, true}, {1, false}}},
      {10, {{6, true}, {5, false}, {4, true}}},
      {0, {{1 << 30, true}, {1 << 30, true}}},
      {-5, {{100, true}}},
  };
  for (const Case& c : cases) {
    auto s = make();
    s->budget = c.budget;
    for (auto [n, ok] : c.steps) EXPECT_EQ(s->reserve(n), ok) << c.budget << " " << n;
  }
  auto s = make();
  s->budget = 10;
  ASSERT_TRUE(s->reserve(10));
  s->unreserve(4);
  EXPECT_TRUE(s->reserve(4));
  EXPECT_FALSE(s->reserve(1));
}

TEST_F(SessionTest, SlotsAndIdleTime) {
  auto s = make();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(s->acquire());
  EXPECT_FALSE(s->acquire());
  s->received();
  f.clock.advance(500s);
  EXPECT_EQ(s->idleFor(), 0ns) << "never idle while a received chunk is settled";
  s->releaseReceived();
  EXPECT_EQ(s->idleFor(), 0ns) << "release counts as activity";
  EXPECT_TRUE(s->acquire());
  // Surplus releases must not push either count below zero; otherwise more than eight acquires
  // would succeed afterwards.
  for (int i = 0; i < 10; ++i) s->release();  // more releases than slots
  for (int i = 0; i < 3; ++i) s->releaseReceived();
  f.clock.advance(121s);
  EXPECT_EQ(s->idleFor(), 121s);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(s->acquire()) << "in flight stayed at zero";
  EXPECT_FALSE(s->acquire());
  s->touch();
}

TEST_F(SessionTest, ChunksWhoseBytesStoppedDoNotKeepTheSessionBusy) {
  struct Case {
    const char* what;
    int receiving;  // chunks announced, bytes stopped
    int received;   // chunks with every byte in, being settled
    std::chrono::seconds quiet;
    std::chrono::nanoseconds idle;
  };
  // Only a received chunk holds idle time at zero, even beside seven stalled ones. Stalled chunks
  // keep their slots but let the time run.
  const Case cases[] = {
      {"eight stalled chunks", 8, 0, 121s, 121s},
      {"one stalled chunk", 1, 0, 300s, 300s},
      {"stalled beside a settling one", 7, 1, 500s, 0s},
      {"one settling chunk", 0, 1, 500s, 0s},
  };
  for (const Case& c : cases) {
    auto s = make();
    for (int i = 0; i < c.receiving + c.received; ++i) ASSERT_TRUE(s->acquire()) << c.what;
    for (int i = 0; i < c.received; ++i) s->received();
    f.clock.advance(c.quiet);
    EXPECT_EQ(s->idleFor(), c.idle) << c.what;
    s->touch();
    EXPECT_EQ(s->idleFor(), 0ns) << c.what << ": a piece arriving is activity";
    for (int i = 0; i < c.received; ++i) s->releaseReceived();
    for (int i = 0; i < c.receiving; ++i) s->release();
    EXPECT_TRUE(s->acquire()) << c.what << ": every slot came back";
  }
}

TEST_F(SessionTest, CloseEmitsOnce) {
  auto s = make();
  // The first close decides the reason; the second adds no event.
  s->close("closed by agent");
  s->close("failed");
  EXPECT_TRUE(s->closed());
  auto ev = f.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (nlohmann::json{{"event", "session_closed"}, {"reason", "closed by agent"}, {"session_id", "S1"}}));
}

}  // namespace
}  // namespace zb
