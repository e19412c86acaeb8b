/*
 * Drives links over fake peers and channels through registration, opening, pending gets, draining,
 * idleness and close. The fixture registers a link and gives it a peer and a channel; the tests
 * then play the WebRTC stack by firing notifications, and read the outcome from the registry,
 * events, log and files. Gets and drains block, so they run as std::async tasks whose futures show
 * whether they still wait.
 */
#include "node/link/link.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "node/janitor.h"
#include "node/link/pull.h"
#include "node/link/serve.h"
#include "fakes.h"
#include "node_fixture.h"

namespace zb {
namespace {

using namespace std::chrono_literals;
using rtc::PeerState;

const std::string kChunk = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string kOther = "11111111-2222-3333-4444-555555555555";

class LinkTest : public ::testing::Test {
 protected:
  // Callbacks kept by the fakes can hold links, which hold the fakes in turn. This body runs
  // before the members are destroyed, so the cycle is broken while the fixture's server still
  // exists.
  ~LinkTest() override {
    for (auto& p : peers_) p->forget();
    for (auto& c : channels_) c->forget();
  }

  // A registered link with a fake connection and channel.
  template <typename L>
  std::shared_ptr<L> wire(std::shared_ptr<L> l) {
    // EXPECT is used because ASSERT returns without a value and can't stand in a function that
    // returns one.
    EXPECT_FALSE(f.srv->links().add(l).error);
    peer = std::make_shared<test::FakePeer>();
    EXPECT_TRUE(l->setPeer(peer));
    l->watchState();
    ch = std::make_shared<test::FakeChannel>();
    EXPECT_TRUE(l->bindChannel(ch));
    // peer and ch name only the newest pair, so the lists keep the earlier ones for the destructor
    // when a test wires several links.
    peers_.push_back(peer);
    channels_.push_back(ch);
    return l;
  }
  std::shared_ptr<PullLink> wired(const std::string& id) { return wire(newPullLink(*f.srv, id)); }
  std::shared_ptr<ServeLink> serving(const std::string& id) { return wire(newServeLink(*f.srv, id, {})); }
  // Starts a get of chunk on l, whose channel c has opened, and returns once
  // its request is out: the request is then pending.
  std::future<Error> pend(const std::shared_ptr<PullLink>& l, test::FakeChannel& c, const std::string& chunk) {
    // Counted before the task starts: a later count might already include the new request, and the
    // wait below would be for one message too many.
    const std::size_t before = c.count();
    auto r = std::async(std::launch::async, [this, l, chunk] {
      // Nothing raises never_, so a get is not cancelled through it; the tests end their gets by
      // closing the link.
      return l->get(never_, std::chrono::steady_clock::now() + 10s, chunk, 5, std::string(64, 'a'), "permit");
    });
    EXPECT_EQ(c.sent(before + 1).size(), before + 1);
    return r;
  }
  static Error result(std::future<Error>& r) {
    EXPECT_EQ(r.wait_for(10s), std::future_status::ready);
    return r.get();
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
  Signal never_;
};

TEST_F(LinkTest, NewLinkIsIdleSinceCreation) {
  auto l = newServeLink(*f.srv, "L", {});
  EXPECT_EQ(l->state(), "new");
  EXPECT_FALSE(l->closed());
  EXPECT_EQ(l->idleFor(), 0ns);
  f.clock.advance(7s);
  EXPECT_EQ(l->idleFor(), 7s);
  l->touch();
  EXPECT_EQ(l->idleFor(), 0ns);
  EXPECT_TRUE(f.events().empty()) << "creation reports nothing";
}

// Sixteen links fill the registry. A new id is then refused with full set, but an id already
// present is reported as a duplicate with full unset, which shows that the duplicate check comes
// first.
TEST_F(LinkTest, RegistryRefusesDuplicatesBeforeTheLimit) {
  for (int i = 0; i < 16; ++i) {
    ASSERT_FALSE(f.srv->links().add(newPullLink(*f.srv, "L" + std::to_string(i))).error);
  }
  Admission full = f.srv->links().add(newPullLink(*f.srv, "L16"));
  EXPECT_EQ(full.error.text(), "too many links");
  EXPECT_EQ(full.error.code(), "IO") << "no code of its own";
  EXPECT_TRUE(full.full);
  Admission taken = f.srv->links().add(newPullLink(*f.srv, "L3"));
  EXPECT_EQ(taken.error.text(), "link exists");
  EXPECT_FALSE(taken.full);
  EXPECT_FALSE(registered("L16"));

  EXPECT_EQ(f.srv->links().remove("nope"), nullptr);
  auto other = newPullLink(*f.srv, "L0");
  EXPECT_EQ(f.srv->links().remove("L0", other.get()), nullptr) << "only the very link is removed";
  EXPECT_TRUE(registered("L0"));
  // Frees the place that lets L16 in on the next line, after it was refused above.
  EXPECT_NE(f.srv->links().remove("L0"), nullptr);
  EXPECT_FALSE(f.srv->links().add(newPullLink(*f.srv, "L16")).error);
}

// Two gets are pending, and only the first has begun to receive, with 2 of its 5 bytes in. One
// close must end both with the same error, and a second close must change nothing.
TEST_F(LinkTest, CloseFailsEveryPendingRequestAndDiscardsTheCurrentOne) {
  auto l = wired("L");
  ch->fireOpen();
  auto a = pend(l, *ch, kChunk);
  auto b = pend(l, *ch, kOther);
  // Binary messages carry no chunk id, so this header decides which pending get the bytes after it
  // belong to.
  ch->deliver(true, "DATA " + kChunk + " 5");
  ch->deliver(false, "ab");  // a is current, with its temporary file
  ASSERT_EQ(tmpFiles(), 1u);

  l->close("bye");
  for (auto* r : {&a, &b}) {
    Error got = result(*r);
    EXPECT_EQ(got.code(), "CLOSED");
    EXPECT_EQ(got.text(), "CLOSED: link closed: bye");
  }
  EXPECT_EQ(tmpFiles(), 0u);
  EXPECT_TRUE(l->closed());
  f.clock.advance(1s);
  EXPECT_EQ(l->idleFor(), 1s) << "nothing is pending any more";
  EXPECT_EQ(peer->closes, 1);
  EXPECT_EQ(states("L"), std::vector<std::string>{"closed"});
  EXPECT_EQ(f.log().find("bye"), std::string::npos) << "the reason is not logged";

  ch->deliver(false, "cde");  // the rest of the discarded chunk
  EXPECT_EQ(tmpFiles(), 0u);
  EXPECT_TRUE(f.files().empty()) << "no chunk is current any more";

  l->close("again");
  EXPECT_EQ(peer->closes, 1);
  EXPECT_EQ(states("L").size(), 1u);
}

// A connection may be ready only after its link was closed. setPeer then refuses it and closes it
// itself, or it would stay open with no link to end it.
TEST_F(LinkTest, ConnectionSetAfterCloseIsClosedAtOnce) {
  auto l = newPullLink(*f.srv, "L");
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
  EXPECT_TRUE(l->closed());
  peer->fireState(PeerState::Closed);  // the stack's own report after close
  // The failure closes the link, which adds the first closed; the stack's own report adds the
  // second.
  EXPECT_EQ(states("L"), (std::vector<std::string>{"connecting", "connected", "disconnected", "connected",
                                                   "connected", "failed", "closed", "closed"}));
  EXPECT_EQ(peer->closes, 1);

  std::string log = f.log();
  // The line needs a selected pair. Three Connected reports were fired, the last without a pair,
  // so the log must hold it exactly twice.
  const std::string line = "link L (pull) connected: local host remote prflx";
  std::size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(line, first + 1), std::string::npos) << "logged again after recovering";
  EXPECT_EQ(log.find(line, log.find(line, first + 1) + 1), std::string::npos) << "no pair, no line";
  EXPECT_NE(log.find("link L (pull) failed: ICE failed"), std::string::npos) << log;
}

// Both links have the id L but are different objects. If a late report of the old one removed by
// id alone, it would take the new link out of the registry.
TEST_F(LinkTest, LateReportsLeaveANewerLinkUnderTheSameIdAlone) {
  auto old = wired("L");
  // The next call of wired replaces peer and ch, so the old ones are kept here first.
  auto oldPeer = peer;
  auto oldCh = ch;
  f.srv->links().remove("L");
  old->close("closed by agent");
  auto fresh = wired("L");

  oldCh->fireClose();
  oldPeer->fireState(PeerState::Failed);
  oldPeer->fireState(PeerState::Closed);
  EXPECT_EQ(f.srv->links().find("L"), fresh);
  EXPECT_FALSE(fresh->closed());
}

// A second channel is refused and the first stays bound. Since channelOpen stays true after the
// channel closes, it tells that the channel has opened at some time, not that it can be used now.
TEST_F(LinkTest, ChannelBindingOpensOnceAndEndsTheLinkOnClose) {
  auto l = wired("L");
  EXPECT_EQ(ch->threshold, kSendLowWater);
  EXPECT_FALSE(l->bindChannel(std::make_shared<test::FakeChannel>())) << "one channel per link";
  EXPECT_EQ(l->channel(), ch);

  EXPECT_FALSE(l->channelOpen());
  ch->fireOpen();
  ch->fireOpen();
  EXPECT_TRUE(l->channelOpen());

  auto r = pend(l, *ch, kChunk);
  ch->fireClose();
  EXPECT_FALSE(registered("L"));
  EXPECT_EQ(result(r).text(), "CLOSED: link closed: channel closed");
  EXPECT_TRUE(l->channelOpen()) << "never lowered";
}

// A sender may go on with up to kSendHighWater bytes queued. One byte more blocks it until the
// queue has drained or the link closes, and only the close gives an error.
TEST_F(LinkTest, WaitDrainStallsAboveFourMiB) {
  auto l = serving("L");
  ch->buffered = kSendHighWater;
  // An Error tests true when it holds a failure, so EXPECT_FALSE means that waitDrain succeeded.
  EXPECT_FALSE(l->waitDrain()) << "exactly 4 MiB queued does not stall";

  ch->buffered = kSendHighWater + 1;
  auto waiting = std::async(std::launch::async, [&] { return l->waitDrain(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  // Lowered before the report is fired, so that a waiter woken by it finds the queue already
  // short.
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

// The queue empties here without a notification, so the waiter has to look at the amount again by
// itself. Waiting for the report alone would block it for good.
TEST_F(LinkTest, WaitDrainRetestsWithoutALowReport) {
  auto l = serving("L");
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
  ch->fireOpen();
  auto pending = pend(pulling, *ch, kChunk);
  // Wiring this link replaces ch, so the GET below reaches the serving link and not the pulling
  // one.
  auto queued = serving("serving");
  ch->deliver(true, "GET " + kChunk + " 5 " + std::string(64, 'a') + " " + std::string(64, 'b'));
  ASSERT_FALSE(queued->closed()) << "the request waits in the queue: there is no serve task";

  f.clock.advance(300s);
  sweep(*f.srv);
  EXPECT_TRUE(registered("idle")) << "exactly 300 s idle stays";
  f.clock.advance(1ns);
  sweep(*f.srv);
  EXPECT_FALSE(registered("idle"));
  EXPECT_TRUE(idle->closed());
  EXPECT_EQ(states("idle"), std::vector<std::string>{"closed"});

  f.clock.advance(1h);
  sweep(*f.srv);
  EXPECT_TRUE(registered("pulling")) << "a pending get has its own deadline";
  // A link with a pending get counts as active at every moment, so even an hour on the clock adds
  // no idle time.
  EXPECT_EQ(pulling->idleFor(), 0ns);
  EXPECT_FALSE(registered("serving")) << "a queue that does not move is no activity";

  // A delete after the sweep finds nothing and closes nothing again.
  EXPECT_FALSE(f.srv->links().removeAndClose("idle", "closed by agent"));
  EXPECT_EQ(states("idle").size(), 1u);

  // The get is still pending, and the wait for its result would last until its own deadline; the
  // close ends it now.
  pulling->close("test over");
  EXPECT_EQ(result(pending).code(), "CLOSED");
}

}  // namespace
}  // namespace zb
