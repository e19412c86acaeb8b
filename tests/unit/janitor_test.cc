/*
 * Checks that a sweep closes sessions that are expired or idle, and that the janitor's loop keeps
 * sweeping until stopped. The tests advance the fixture's clock by hand, so limits are met to the
 * nanosecond, and read the outcome from the registry and the events.
 */
#include "node/janitor.h"

#include <gtest/gtest.h>

#include "node/upload/session.h"
#include "node_fixture.h"

namespace zb {
namespace {

using namespace std::chrono_literals;

class JanitorTest : public ::testing::Test {
 protected:
  std::shared_ptr<Session> add(const std::string& id, std::chrono::nanoseconds expiresIn) {
    auto s = newSession(*f.srv, id, f.clock.wallNow() + std::chrono::duration_cast<WallTime::duration>(expiresIn), {});
    EXPECT_FALSE(f.srv->sessions().add(s).error);
    return s;
  }
  // Covers all events since the test began, in the order written, so the expected counts add up
  // from sweep to sweep.
  std::vector<std::string> closedIds() {
    std::vector<std::string> out;
    for (auto& e : f.events()) {
      if (e["event"] == "session_closed") {
        EXPECT_EQ(e["reason"], "expired or idle");
        out.push_back(e["session_id"]);
      }
    }
    return out;
  }
  bool registered(const std::string& id) { return f.srv->sessions().find(id) != nullptr; }
  test::NodeFixture f;
};

TEST_F(JanitorTest, ExpiryAndIdleness) {
  add("expires-soon", 1s);
  auto busy = add("expired-busy", 1s);
  ASSERT_TRUE(busy->acquire());
  add("idle", 6h);
  auto working = add("in-flight", 6h);
  ASSERT_TRUE(working->acquire());
  working->received();  // all its bytes are in: being settled

  sweep(*f.srv);
  EXPECT_TRUE(f.events().empty()) << "a sweep with nothing due writes nothing";

  f.clock.advance(120s);
  sweep(*f.srv);
  EXPECT_EQ(closedIds(), (std::vector<std::string>{"expired-busy", "expires-soon"}))
      << "expiry wins over chunks in flight; idle exactly 120 s stays";
  EXPECT_TRUE(registered("idle"));

  f.clock.advance(1ns);
  sweep(*f.srv);
  EXPECT_EQ(closedIds().size(), 3u);
  EXPECT_FALSE(registered("idle"));

  f.clock.advance(1h);
  sweep(*f.srv);
  EXPECT_TRUE(registered("in-flight")) << "never idle while a received chunk is settled";
  working->releaseReceived();
  // The session's expiry, 6 h after its start, is still far off, so only idleness can close it
  // here.
  f.clock.advance(121s);
  sweep(*f.srv);
  EXPECT_FALSE(registered("in-flight"));
  EXPECT_EQ(closedIds().size(), 4u);
}

TEST_F(JanitorTest, AgentDeleteAfterTheSweepClosesNothingMore) {
  add("s", 1s);
  f.clock.advance(2s);
  sweep(*f.srv);
  EXPECT_FALSE(f.srv->sessions().removeAndClose("s", "closed by agent"));
  EXPECT_EQ(closedIds().size(), 1u);
}

TEST_F(JanitorTest, LoopSweepsEveryPeriodUntilStopped) {
  add("s", 1s);
  f.clock.advance(2s);
  Signal stop;
  std::thread t(janitor, std::ref(*f.srv), std::ref(stop), 20ms);
  // Waits in real time for at most 5 s (500 times 10 ms), so a loop that does not sweep fails the
  // test instead of hanging it.
  for (int i = 0; i < 500 && registered("s"); ++i) std::this_thread::sleep_for(10ms);
  stop.raise();
  // The thread refers to stop and to the fixture's server, so it must end before either is
  // destroyed.
  t.join();
  EXPECT_FALSE(registered("s"));
}

}  // namespace
}  // namespace zb
