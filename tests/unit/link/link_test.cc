#include "node/link/link.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "node/janitor.h"
#include "link/fakes.h"
#include "node_fixture.h"

namespace zb {
namespace {

using namespace std::chrono_literals;
using rtc::PeerState;

const std::string kChunk = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

class LinkTest : public ::testing::Test {
 protected:
  ~LinkTest() override {
    for (auto& p : peers_) p->forget();
    for (auto& c : channels_) c->forget();
  }

  // A registered link with a fake connection and channel.
  std::shared_ptr<Link> wired(const std::string& id, const std::string& role = "pull") {
    auto l = newLink(*f.srv, id, role);
    EXPECT_FALSE(f.srv->links().add(l).error);
    peer = std::make_shared<test::FakePeer>();
    EXPECT_TRUE(l->setPeer(peer));
    l->watchState();
    ch = std::make_shared<test::FakeChannel>();
    EXPECT_TRUE(l->bindChannel(ch));
    peers_.push_back(peer);
    channels_.push_back(ch);
    return l;
  }
  std::shared_ptr<PullReq> pend(Link& l, const std::string& id) {
    auto r = std::make_shared<PullReq>();
    r->chunkID = id;
    r->size = 5;
    std::lock_guard<std::mutex> g(l.mu);
    l.pending[id] = r;
    return r;
  }
  std::vector<std::string> states(const std::string& id) {
    std::vector<std::string> out;
    for (auto& e : f.events()) {
      if (e["event"] == "link_state" && e["link_id"] == id) out.push_back(e["state"]);
    }
    return out;
  }
  bool registered(const std::string& id) { return f.srv->links().find(id) != nullptr; }
  std::size_t tmpFiles() {
    std::size_t n = 0;
    for (auto& name : f.files()) n += name.ends_with(".tmp");
    return n;
  }

  test::NodeFixture f;
  std::shared_ptr<test::FakePeer> peer;
  std::shared_ptr<test::FakeChannel> ch;

 private:
  std::vector<std::shared_ptr<test::FakePeer>> peers_;
  std::vector<std::shared_ptr<test::FakeChannel>> channels_;
};

TEST_F(LinkTest, NewLinkIsIdleSinceCreation) {
  auto l = newLink(*f.srv, "L", "serve");
  EXPECT_EQ(l->state(), "new");
  EXPECT_FALSE(l->dead.raised());
  EXPECT_EQ(l->idleFor(), 0ns);
  f.clock.advance(7s);
  EXPECT_EQ(l->idleFor(), 7s);
  l->touch();
  EXPECT_EQ(l->idleFor(), 0ns);
  EXPECT_TRUE(f.events().empty()) << "creation reports nothing";
}

TEST_F(LinkTest, RegistryRefusesDuplicatesBeforeTheLimit) {
  for (int i = 0; i < 16; ++i) {
    ASSERT_FALSE(f.srv->links().add(newLink(*f.srv, "L" + std::to_string(i), "pull")).error);
  }
  Admission full = f.srv->links().add(newLink(*f.srv, "L16", "pull"));
  EXPECT_EQ(full.error.text(), "too many links");
  EXPECT_EQ(full.error.code(), "IO") << "no code of its own";
  EXPECT_TRUE(full.full);
  Admission taken = f.srv->links().add(newLink(*f.srv, "L3", "pull"));
  EXPECT_EQ(taken.error.text(), "link exists");
  EXPECT_FALSE(taken.full);
  EXPECT_FALSE(registered("L16"));

  EXPECT_EQ(f.srv->links().remove("nope"), nullptr);
  auto other = newLink(*f.srv, "L0", "pull");
  EXPECT_EQ(f.srv->links().remove("L0", other.get()), nullptr) << "only the very link is removed";
  EXPECT_TRUE(registered("L0"));
  EXPECT_NE(f.srv->links().remove("L0"), nullptr);
  EXPECT_FALSE(f.srv->links().add(newLink(*f.srv, "L16", "pull")).error);
}

TEST_F(LinkTest, CloseFailsEveryPendingRequestAndDiscardsTheCurrentOne) {
  auto l = wired("L");
  auto a = pend(*l, kChunk);
  auto b = pend(*l, "11111111-2222-3333-4444-555555555555");
  auto in = newIncoming(f.srv->storageDir, kChunk, 5, f.srv->maxChunk);
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE((*in)->write("ab", 2).ok());
  a->in = *in;
  {
    std::lock_guard<std::mutex> g(l->mu);
    l->cur = a;
  }
  ASSERT_EQ(tmpFiles(), 1u);

  l->close("bye");
  for (auto& r : {a, b}) {
    auto got = r->done.peek();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->code(), "CLOSED");
    EXPECT_EQ(got->text(), "CLOSED: link closed: bye");
  }
  EXPECT_EQ(tmpFiles(), 0u);
  EXPECT_TRUE(l->dead.raised());
  EXPECT_TRUE(l->pending.empty());
  EXPECT_EQ(l->cur, nullptr);
  EXPECT_EQ(peer->closes, 1);
  EXPECT_EQ(states("L"), std::vector<std::string>{"closed"});
  EXPECT_EQ(f.log().find("bye"), std::string::npos) << "the reason is not logged";

  l->close("again");
  EXPECT_EQ(peer->closes, 1);
  EXPECT_EQ(states("L").size(), 1u);
}

TEST_F(LinkTest, ConnectionSetAfterCloseIsClosedAtOnce) {
  auto l = newLink(*f.srv, "L", "pull");
  l->close("closed by agent");
  auto pc = std::make_shared<test::FakePeer>();
  EXPECT_FALSE(l->setPeer(pc));
  EXPECT_EQ(pc->closes, 1);
  EXPECT_EQ(l->peer(), nullptr);
}

TEST_F(LinkTest, StateWatcherReportsEveryChangeAndEndsOnFailure) {
  auto l = wired("L");
  peer->fireState(PeerState::Connecting);
  peer->fireState(PeerState::Connected);
  peer->fireState(PeerState::Disconnected);
  EXPECT_TRUE(registered("L")) << "a disconnected link may recover";
  peer->fireState(PeerState::Connected);
  peer->hasPair = false;
  peer->fireState(PeerState::Connected);
  peer->failure = "ICE failed";
  peer->fireState(PeerState::Failed);
  EXPECT_FALSE(registered("L"));
  EXPECT_TRUE(l->dead.raised());
  peer->fireState(PeerState::Closed);  // the stack's own report after close
  EXPECT_EQ(states("L"), (std::vector<std::string>{"connecting", "connected", "disconnected", "connected",
                                                   "connected", "failed", "closed", "closed"}));
  EXPECT_EQ(peer->closes, 1);

  std::string log = f.log();
  const std::string line = "link L (pull) connected: local host remote prflx";
  std::size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(line, first + 1), std::string::npos) << "logged again after recovering";
  EXPECT_EQ(log.find(line, log.find(line, first + 1) + 1), std::string::npos) << "no pair, no line";
  EXPECT_NE(log.find("link L (pull) failed: ICE failed"), std::string::npos) << log;
}

TEST_F(LinkTest, LateReportsLeaveANewerLinkUnderTheSameIdAlone) {
  auto old = wired("L");
  auto oldPeer = peer;
  auto oldCh = ch;
  f.srv->links().remove("L");
  old->close("closed by agent");
  auto fresh = wired("L");

  oldCh->fireClose();
  oldPeer->fireState(PeerState::Failed);
  oldPeer->fireState(PeerState::Closed);
  EXPECT_EQ(f.srv->links().find("L"), fresh);
  EXPECT_FALSE(fresh->dead.raised());
}

TEST_F(LinkTest, ChannelBindingOpensOnceAndEndsTheLinkOnClose) {
  auto l = wired("L");
  EXPECT_EQ(ch->threshold, kSendLowWater);
  EXPECT_FALSE(l->bindChannel(std::make_shared<test::FakeChannel>())) << "one channel per link";
  EXPECT_EQ(l->channel(), ch);

  EXPECT_FALSE(l->opened.raised());
  ch->fireOpen();
  ch->fireOpen();
  EXPECT_TRUE(l->opened.raised());

  auto r = pend(*l, kChunk);
  ch->fireClose();
  EXPECT_FALSE(registered("L"));
  EXPECT_EQ(r->done.peek()->text(), "CLOSED: link closed: channel closed");
  EXPECT_TRUE(l->opened.raised()) << "never lowered";
}

TEST_F(LinkTest, WaitDrainStallsAboveFourMiB) {
  auto l = wired("L", "serve");
  ch->buffered = kSendHighWater;
  EXPECT_FALSE(l->waitDrain()) << "exactly 4 MiB queued does not stall";

  ch->buffered = kSendHighWater + 1;
  auto waiting = std::async(std::launch::async, [&] { return l->waitDrain(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  ch->buffered = kSendLowWater;
  ch->fireLow();
  Error drained = waiting.get();
  EXPECT_FALSE(drained) << drained.text();

  ch->buffered = kSendHighWater + 1;
  auto closing = std::async(std::launch::async, [&] { return l->waitDrain(); });
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);
  l->close("x");
  EXPECT_EQ(closing.get().text(), "CLOSED: link closed");
}

TEST_F(LinkTest, WaitDrainRetestsWithoutALowReport) {
  auto l = wired("L", "serve");
  ch->buffered = kSendHighWater + 1;
  auto waiting = std::async(std::launch::async, [&] { return l->waitDrain(); });
  ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  ch->buffered = 0;  // the stack never reports it
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

TEST_F(LinkTest, IdleLinksAreSweptButNotBusyOnes) {
  auto idle = wired("idle");
  auto pulling = wired("pulling");
  pend(*pulling, kChunk);
  auto serving = wired("serving", "serve");
  ASSERT_TRUE(serving->queue.put(ServeReq{kChunk, 5, ""}));

  f.clock.advance(300s);
  sweep(*f.srv);
  EXPECT_TRUE(registered("idle")) << "exactly 300 s idle stays";
  f.clock.advance(1ns);
  sweep(*f.srv);
  EXPECT_FALSE(registered("idle"));
  EXPECT_TRUE(idle->dead.raised());
  EXPECT_EQ(states("idle"), std::vector<std::string>{"closed"});

  f.clock.advance(1h);
  sweep(*f.srv);
  EXPECT_TRUE(registered("pulling")) << "a pending get has its own deadline";
  EXPECT_EQ(pulling->idleFor(), 0ns);
  EXPECT_FALSE(registered("serving")) << "a queue that does not move is no activity";

  // A delete after the sweep finds nothing and closes nothing again.
  EXPECT_FALSE(f.srv->links().removeAndClose("idle", "closed by agent"));
  EXPECT_EQ(states("idle").size(), 1u);
}

}  // namespace
}  // namespace zb
