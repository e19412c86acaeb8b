// An SCTP transport whose association does not come up: a peer that never
// answers, and one that answers the INIT with an ABORT, must each fail it;
// an association that did come up and is then aborted is a close. Once up,
// a peer that falls silent fails it, and an idle peer that still answers
// does not. The window a transport advertises is large in its INIT (the
// sender's slow-start threshold) and then follows the path: back to back
// it stays at the floor; over a path with delay it grows for a sender it
// holds back (usrsctp, which keeps only part of it in flight) and does not
// shrink once the sender stops. Over a lossy path every byte arrives, and
// the SACKs reporting the holes leave spaced; a lone message that is lost
// goes again after the retransmission timer's floor. A reset request that
// lists no stream is reported as one for every stream. The transports run on
// the process's network loop, as every usrsctp call must; the other end is
// a second transport wired back to back or through a delay line, a
// scripted packet, or nothing.
#include <gtest/gtest.h>
#include <usrsctp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "rtc/event_loop.h"
#include "rtc/runtime.h"
#include "rtc/sctp_transport.h"
#include "sctp_packets.h"

namespace zb::rtc {
namespace {

using namespace std::chrono_literals;
using test_packets::Bytes;
using test_packets::put16;
using test_packets::put32;

constexpr std::uint16_t kPort = 5000;

SteadyTime in(std::chrono::steady_clock::duration d) { return std::chrono::steady_clock::now() + d; }

constexpr std::uint8_t kDataChunk = 0;
constexpr std::uint8_t kSackChunk = 3;

// Whether an SCTP packet's first chunk is of the given type.
bool startsWith(const Bytes& packet, std::uint8_t chunkType) { return packet.size() > 12 && packet[12] == chunkType; }

// Calls fn(offset, length) for each chunk of an SCTP packet in turn, until
// fn returns false.
void eachChunk(const Bytes& packet, const std::function<bool(std::size_t at, std::size_t len)>& fn) {
  for (std::size_t at = 12; at + 4 <= packet.size();) {
    std::size_t len = (std::size_t{packet[at + 2]} << 8) | packet[at + 3];
    if (len < 4 || !fn(at, len)) return;
    at += (len + 3) & ~std::size_t{3};
  }
}

// How many of packets[from...] start with a chunk of the given type.
long countStartingWith(const std::vector<Bytes>& packets, std::size_t from, std::uint8_t chunkType) {
  return std::count_if(packets.begin() + from, packets.end(), [&](const Bytes& p) { return startsWith(p, chunkType); });
}

// One transport and what its callbacks saw. The transport is made, used and
// destroyed on the loop thread; the records are read by the test under mu.
// Tasks on the loop hold the End, which the loop outlives.
struct End {
  std::unique_ptr<SctpTransport> sctp;
  std::function<void(Bytes)> wire;  // where its packets go; loop thread
  std::function<void()> writable;  // loop thread
  Signal up, closed, failed;
  Signal everyStreamReset;  // the peer reset its direction of every stream
  std::mutex mu;
  std::string failure;  // guarded by mu
  std::vector<Bytes> sent;  // guarded by mu
  std::vector<SteadyTime> sentAt;  // when each of sent went; guarded by mu
  std::size_t received = 0;  // message bytes; guarded by mu

  std::string failureText() {
    std::lock_guard<std::mutex> g(mu);
    return failure;
  }
  std::vector<Bytes> sentSoFar() {
    std::lock_guard<std::mutex> g(mu);
    return sent;
  }
  // The send time of every sent packet that `keep` picks, in order; one
  // snapshot, so that packets and times stay paired.
  std::vector<SteadyTime> sentTimesOf(const std::function<bool(const Bytes&)>& keep) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<SteadyTime> times;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (keep(sent[i])) times.push_back(sentAt[i]);
    }
    return times;
  }
};

class RtcSctpSetup : public ::testing::Test {
 protected:
  void TearDown() override {
    loop.call([&] {
      a->sctp.reset();
      b->sctp.reset();
      a->wire = nullptr;  // the two wires hold each other's End
      b->wire = nullptr;
    });
  }

  void open(End& end) {
    SctpTransport::Callbacks cb;
    cb.sendPacket = [&end](const std::uint8_t* p, std::size_t n) {
      Bytes packet(p, p + n);
      {
        std::lock_guard<std::mutex> g(end.mu);
        end.sent.push_back(packet);
        end.sentAt.push_back(std::chrono::steady_clock::now());
      }
      if (end.wire) end.wire(std::move(packet));
    };
    cb.onConnected = [&end](std::uint16_t) { end.up.raise(); };
    cb.onClosed = [&end] { end.closed.raise(); };
    cb.onFailed = [&end](const Error& why) {
      {
        std::lock_guard<std::mutex> g(end.mu);
        end.failure = why.text();
      }
      end.failed.raise();
    };
    cb.onMessage = [&end](std::uint16_t, std::uint32_t, std::string&& m) {
      std::lock_guard<std::mutex> g(end.mu);
      end.received += m.size();
    };
    cb.onResetRequested = [](std::uint16_t) {};
    cb.onIncomingReset = [](std::uint16_t) {};
    cb.onEveryIncomingReset = [&end] { end.everyStreamReset.raise(); };
    cb.onOutgoingReset = [](std::uint16_t) {};
    cb.onWritable = [&end] {
      if (end.writable) end.writable();
    };
    Error made;
    loop.call([&] {
      auto t = SctpTransport::create(loop, kPort, kPort, std::move(cb));
      if (t.ok()) {
        end.sctp = std::move(t.value());
      } else {
        made = t.error();
      }
    });
    ASSERT_TRUE(made.ok()) << made.text();
  }

  // a and b wired back to back, or through a delay line each way (the one
  // from a to b losing the packets carrying DATA that `lost` picks by their
  // count, from 1), their association up.
  void connect(std::chrono::milliseconds oneWay = 0ms, std::function<bool(int)> lost = nullptr) {
    a->wire = oneWay == 0ms ? wireTo(b) : delayTo(b, oneWay, std::move(lost));
    b->wire = oneWay == 0ms ? wireTo(a) : delayTo(a, oneWay);
    open(*a);
    open(*b);
    ASSERT_TRUE(a->up.wait(in(10s)));
    ASSERT_TRUE(b->up.wait(in(10s)));
  }

  // Packets reach `to` in a task of their own, as they would from DTLS.
  std::function<void(Bytes)> wireTo(std::shared_ptr<End> to) {
    return [this, to](Bytes p) {
      loop.post([to, p = std::move(p)] {
        if (to->sctp) to->sctp->receive(p.data(), p.size());
      });
    };
  }

  // Message bytes b has received.
  std::size_t received() {
    std::lock_guard<std::mutex> g(b->mu);
    return b->received;
  }

  // Until b has received `total` message bytes, or `patience` has passed.
  void awaitReceived(std::size_t total, std::chrono::seconds patience) {
    for (auto until = in(patience); received() < total && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
  }

  // a sends `total` bytes to b as fast as its buffer takes them; returns
  // once b has them all.
  void transfer(std::size_t total) {
    const std::string piece(16384, 'x');
    std::size_t queued = 0;  // loop thread
    a->writable = [&] {
      while (queued < total && a->sctp->send(1, 53, piece.data(), piece.size()) == SctpTransport::SendResult::Sent) {
        queued += piece.size();
      }
    };
    loop.call([&] { a->writable(); });
    awaitReceived(total, 60s);
    loop.call([&] { a->writable = nullptr; });
    ASSERT_EQ(received(), total);
  }

  // Packets reach `to` `delay` after they were sent, in order, as over a
  // path with that one-way delay and no bottleneck; the packets carrying
  // DATA that `lost` picks by their count are lost. Loop thread only.
  std::function<void(Bytes)> delayTo(std::shared_ptr<End> to, std::chrono::milliseconds delay,
                                     std::function<bool(int)> lost = nullptr) {
    struct Line {
      explicit Line(EventLoop& loop) : timer(loop) {}
      EventLoop::Timer timer;
      std::deque<std::pair<SteadyTime, Bytes>> held;
      int dataPackets = 0;
    };
    auto line = std::make_shared<Line>(loop);
    // The timer's task holds a weak reference: the wire owns the line.
    auto arm = [](const std::shared_ptr<Line>& l, auto deliver) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(l->held.front().first - std::chrono::steady_clock::now());
      l->timer.start(std::max(left, 0ms), [weak = std::weak_ptr<Line>(l), deliver] {
        if (auto l = weak.lock()) deliver(l, deliver);
      });
    };
    auto deliver = [to, arm](const std::shared_ptr<Line>& l, auto self) -> void {
      while (!l->held.empty() && l->held.front().first <= std::chrono::steady_clock::now()) {
        Bytes p = std::move(l->held.front().second);
        l->held.pop_front();
        if (to->sctp) to->sctp->receive(p.data(), p.size());
      }
      if (!l->held.empty()) arm(l, self);
    };
    return [line, delay, lost = std::move(lost), arm, deliver](Bytes p) {
      if (startsWith(p, kDataChunk) && lost && lost(++line->dataPackets)) return;
      line->held.emplace_back(in(delay), std::move(p));
      if (line->held.size() == 1) arm(line, deliver);
    };
  }

  EventLoop& loop = networkLoop();
  std::shared_ptr<End> a = std::make_shared<End>();
  std::shared_ptr<End> b = std::make_shared<End>();
};

// CRC32c bit by bit (RFC 9260 appendix B); stored in memory as is on a
// little-endian machine, it is the packet's checksum field.
std::uint32_t checksum(const Bytes& packet) {
  std::uint32_t crc = 0xffffffff;
  for (std::uint8_t byte : packet) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82f63b78 & (0u - (crc & 1)));
  }
  return ~crc;
}

// An ABORT for the association whose INIT carried `tag` (RFC 9260 8.5.1:
// the tag goes in the common header, T bit clear).
Bytes abortFor(std::uint32_t tag) {
  Bytes p;
  put16(p, kPort);
  put16(p, kPort);
  put32(p, tag);
  put32(p, 0);  // checksum, below
  p.insert(p.end(), {6, 0, 0, 4});
  std::uint32_t sum = checksum(p);
  std::memcpy(p.data() + 8, &sum, sizeof sum);
  return p;
}

TEST_F(RtcSctpSetup, PeerThatNeverAnswersFailsTheAssociationAtTheLimit) {
  auto began = std::chrono::steady_clock::now();
  open(*a);
  ASSERT_TRUE(a->failed.wait(in(SctpTransport::kSetupLimit + 10s)));
  EXPECT_GE(std::chrono::steady_clock::now() - began, SctpTransport::kSetupLimit - 100ms);
  EXPECT_NE(a->failureText().find("no SCTP association " + std::to_string(SctpTransport::kSetupLimit.count()) +
                                    " s after the DTLS handshake"), std::string::npos)
      << a->failureText();
  EXPECT_FALSE(a->closed.raised());
  EXPECT_FALSE(a->up.raised());
}

TEST_F(RtcSctpSetup, AbortInAnswerToTheInitFailsItAtOnce) {
  open(*a);
  Bytes init;
  for (int i = 0; i < 500 && init.empty(); ++i) {
    for (const Bytes& p : a->sentSoFar()) {
      if (p.size() >= 20 && p[12] == 1) init = p;  // chunk type INIT
    }
    if (init.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(init.empty()) << "no INIT sent";
  std::uint32_t tag = (std::uint32_t{init[16]} << 24) | (init[17] << 16) | (init[18] << 8) | init[19];
  wireTo(a)(abortFor(tag));
  // Well before the limit: only the ABORT can have ended it.
  ASSERT_TRUE(a->failed.wait(in(SctpTransport::kSetupLimit / 2)));
  EXPECT_NE(a->failureText().find("SCTP association was aborted before it came up"), std::string::npos)
      << a->failureText();
  EXPECT_FALSE(a->closed.raised());
}

TEST_F(RtcSctpSetup, AbortAfterTheAssociationCameUpIsAClose) {
  ASSERT_NO_FATAL_FAILURE(connect());
  loop.call([&] { b->sctp.reset(); });  // closing with linger 0 aborts
  EXPECT_TRUE(a->closed.wait(in(10s)));
  EXPECT_FALSE(a->failed.raised()) << a->failureText();
}

// A reset request that lists no stream is for every stream of the peer's
// direction (RFC 6525): usrsctp resets them all, and so must the channels.
TEST_F(RtcSctpSetup, ResetRequestListingNoStreamResetsEveryStream) {
  constexpr std::uint8_t kReconfigChunk = 130;
  a->wire = wireTo(b);
  // b's request for its stream 1 reaches a alone, with the stream list cut
  // off: the parameter keeps its 16 bytes of numbers and last TSN.
  b->wire = [this, toA = wireTo(a)](Bytes p) {
    Bytes cut;
    eachChunk(p, [&](std::size_t at, std::size_t) {
      if (p[at] != kReconfigChunk || at + 4 + 16 > p.size()) return true;
      cut.assign(p.begin(), p.begin() + 12);
      cut.insert(cut.end(), p.begin() + at, p.begin() + at + 4 + 16);
      cut[12 + 3] = 4 + 16;  // the chunk's length
      cut[12 + 4 + 3] = 16;  // the parameter's
      std::memset(cut.data() + 8, 0, 4);
      std::uint32_t sum = checksum(cut);
      std::memcpy(cut.data() + 8, &sum, sizeof sum);
      return false;
    });
    toA(cut.empty() ? std::move(p) : std::move(cut));
  };
  open(*a);
  open(*b);
  ASSERT_TRUE(a->up.wait(in(10s)));
  ASSERT_TRUE(b->up.wait(in(10s)));
  loop.call([&] { b->sctp->resetStream(1); });
  EXPECT_TRUE(a->everyStreamReset.wait(in(10s)));
}

std::uint32_t read32(const Bytes& p, std::size_t at) {
  return (std::uint32_t{p[at]} << 24) | (p[at + 1] << 16) | (p[at + 2] << 8) | p[at + 3];
}

// The advertised receiver window (a_rwnd) of every chunk of the given type
// in the packets: INIT and INIT ACK carry it at byte 8 of the chunk, SACK
// at byte 8 too (after the cumulative TSN ack).
std::vector<std::uint32_t> windows(const std::vector<Bytes>& packets, std::uint8_t type) {
  std::vector<std::uint32_t> out;
  for (const Bytes& p : packets) {
    eachChunk(p, [&](std::size_t at, std::size_t) {
      if (p[at] == type && at + 12 <= p.size()) out.push_back(read32(p, at + 8));
      return true;
    });
  }
  return out;
}

TEST_F(RtcSctpSetup, WindowIsOfferedLargeThenFollowsThePath) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::string piece(16384, 'x');
  loop.call([&] {
    for (int i = 0; i < 16; ++i) a->sctp->send(1, 53, piece.data(), piece.size());
  });
  // Long enough for several steps of the window and every SACK.
  std::this_thread::sleep_for(SctpTransport::kWindowStep * 4);
  std::vector<Bytes> fromB = b->sentSoFar();
  std::vector<std::uint32_t> offered = windows(fromB, 1);  // INIT
  std::vector<std::uint32_t> acked = windows(fromB, 3);    // SACK
  ASSERT_FALSE(offered.empty());
  ASSERT_FALSE(acked.empty());
  EXPECT_GT(offered.front(), static_cast<std::uint32_t>(SctpTransport::kWindowFloor));
  for (std::uint32_t w : acked) EXPECT_LE(w, static_cast<std::uint32_t>(SctpTransport::kWindowFloor));
}

// Back to back the round trip is too short for usrsctp to measure; a
// fast transfer there gets the usual SACK for every other packet, not one
// for each.
TEST_F(RtcSctpSetup, FastTransferOverAShortPathAcknowledgesEveryOtherPacket) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::string piece(16384, 'x');
  bool sending = true;  // loop thread
  a->writable = [&] {
    while (sending && a->sctp->send(1, 53, piece.data(), piece.size()) == SctpTransport::SendResult::Sent) {
    }
  };
  loop.call([&] { a->writable(); });
  // Past the first step, which acknowledges every packet.
  std::this_thread::sleep_for(SctpTransport::kWindowStep * 2);
  std::size_t fromA = a->sentSoFar().size();
  std::size_t fromB = b->sentSoFar().size();
  std::this_thread::sleep_for(SctpTransport::kWindowStep);
  loop.call([&] {
    sending = false;
    a->writable = nullptr;
  });
  long data = countStartingWith(a->sentSoFar(), fromA, kDataChunk);
  long sacks = countStartingWith(b->sentSoFar(), fromB, kSackChunk);
  ASSERT_GT(data, 1000) << "too slow to tell";
  EXPECT_GE(data, sacks * 3 / 2) << data << " DATA packets, " << sacks << " SACKs";
}

// A transfer's first round trip over a long path carries ten packets, not
// the three of RFC 4960: every round trip of slow start costs a link its
// full rate for that long.
TEST_F(RtcSctpSetup, FirstRoundTripCarriesTenPackets) {
  ASSERT_NO_FATAL_FAILURE(connect(50ms));
  std::size_t before = a->sentSoFar().size();
  const std::string piece(64 * 1024, 'x');
  // Nothing can come back within the round trip: what a sends here is its
  // whole first flight.
  loop.call([&] { a->sctp->send(1, 53, piece.data(), piece.size()); });
  EXPECT_GE(countStartingWith(a->sentSoFar(), before, kDataChunk), 10);
}

// Over 100 ms round trip a 512 KiB window holds a sender to about 4 MB/s,
// which any build here can send; so the window, not the machine, sets the
// pace, and 8 MiB keep the sender busy for seconds.
constexpr std::size_t kSteadyBytes = 8 << 20;

// The window must grow.
TEST_F(RtcSctpSetup, WindowGrowsForASenderItHoldsBackAndKeepsItsSize) {
  ASSERT_NO_FATAL_FAILURE(connect(50ms));
  ASSERT_NO_FATAL_FAILURE(transfer(kSteadyBytes));
  std::vector<std::uint32_t> during = windows(b->sentSoFar(), 3);
  ASSERT_FALSE(during.empty());
  std::uint32_t largest = *std::max_element(during.begin(), during.end());
  EXPECT_GT(largest, static_cast<std::uint32_t>(SctpTransport::kWindowFloor * 3 / 2));

  // Idle for many steps, then one message: its SACK shows the window.
  std::this_thread::sleep_for(SctpTransport::kWindowStep * 4);
  std::size_t before = b->sentSoFar().size();
  loop.call([&] { a->sctp->send(1, 53, "x", 1); });
  awaitReceived(kSteadyBytes + 1, 10s);
  std::this_thread::sleep_for(SctpTransport::kWindowStep);  // room for a delayed SACK
  std::vector<Bytes> fromB = b->sentSoFar();
  std::vector<std::uint32_t> after = windows(std::vector<Bytes>(fromB.begin() + before, fromB.end()), 3);
  ASSERT_FALSE(after.empty());
  EXPECT_GE(after.back(), largest);
}

// A transfer longer than the shortest retransmission timeout (1 s) where
// nothing is lost must not see that timer fire. At 200 ms round trip the
// window's growth alone makes 8 MiB take over 1.5 s.
TEST_F(RtcSctpSetup, SteadyTransferOverAPathWithDelayHasNoRetransmissionTimeout) {
  ASSERT_NO_FATAL_FAILURE(connect(100ms));
  struct sctpstat before {};
  usrsctp_get_stat(&before);
  auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(transfer(kSteadyBytes));
  ASSERT_GT(std::chrono::steady_clock::now() - started, 1500ms) << "too short to show the timer";
  struct sctpstat after {};
  usrsctp_get_stat(&after);
  EXPECT_EQ(after.sctps_timodata - before.sctps_timodata, 0u);
  EXPECT_EQ(after.sctps_sendretransdata - before.sctps_sendretransdata, 0u);
}

// Whether a packet is a SACK alone that reports a gap or a duplicate.
bool reportsLoss(const Bytes& p) {
  return startsWith(p, kSackChunk) && p.size() >= 28 && p.size() == 12u + test_packets::get16(p, 14) &&
         (test_packets::get16(p, 24) > 0 || test_packets::get16(p, 26) > 0);
}

// Every message is reliable whatever policy it is sent with: a path that
// loses packets makes chunks go again, and each must still arrive. The
// receiver's SACKs that report the holes leave spaced: usrsctp makes one
// for every packet that arrives above a hole, and the delay line delivers
// packets in bursts.
TEST_F(RtcSctpSetup, LossyPathDeliversEveryByteWithSpacedLossReports) {
  ASSERT_NO_FATAL_FAILURE(connect(10ms, [](int n) { return n % 50 == 0; }));
  ASSERT_NO_FATAL_FAILURE(transfer(2 << 20));
  struct sctpstat stats {};
  usrsctp_get_stat(&stats);
  EXPECT_GT(stats.sctps_sendretransdata, 0u) << "nothing was sent again";

  std::vector<SteadyTime> reports = b->sentTimesOf(reportsLoss);
  ASSERT_GT(reports.size(), 10u) << "too few losses reported to show the spacing";
  auto closest = std::chrono::steady_clock::duration::max();
  for (std::size_t i = 1; i < reports.size(); ++i) closest = std::min(closest, reports[i] - reports[i - 1]);
  EXPECT_GE(closest, 900us) << "of " << reports.size() << " SACKs reporting a loss";
}

// A message that goes alone and is lost has no later packet to reveal the
// loss: only the retransmission timer sends it again, so its floor is how
// long a lost answer or request stalls.
TEST_F(RtcSctpSetup, LoneMessageLostIsSentAgainAfterTheTimerFloor) {
  ASSERT_NO_FATAL_FAILURE(connect(10ms, [](int n) { return n == 1; }));
  loop.call([&] { EXPECT_EQ(a->sctp->send(1, 53, "x", 1), SctpTransport::SendResult::Sent); });
  awaitReceived(1, 10s);
  ASSERT_EQ(received(), 1u);

  std::vector<SteadyTime> times = a->sentTimesOf([](const Bytes& p) { return startsWith(p, kDataChunk); });
  ASSERT_EQ(times.size(), 2u) << "the message and its one repeat";
  // Not before the floor: a peer may hold its SACK for a lone packet back
  // for 200 ms after a round trip. Well before usrsctp's own floor of 1 s.
  EXPECT_GE(times[1] - times[0], 350ms);
  EXPECT_LT(times[1] - times[0], 900ms);
}

TEST_F(RtcSctpSetup, IdlePeerKeepsTheAssociationUpPastTheSilenceLimit) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // Nothing is sent: only heartbeats and their answers cross.
  EXPECT_FALSE(a->failed.wait(in(SctpTransport::kSilenceLimit + 5s))) << a->failureText();
  EXPECT_FALSE(b->failed.raised()) << b->failureText();
  EXPECT_FALSE(a->closed.raised());
}

TEST_F(RtcSctpSetup, PeerThatFallsSilentFailsTheAssociation) {
  ASSERT_NO_FATAL_FAILURE(connect());
  loop.call([&] { b->wire = nullptr; });  // b still hears a; a hears nothing more
  auto cut = std::chrono::steady_clock::now();
  ASSERT_TRUE(a->failed.wait(in(SctpTransport::kSilenceLimit + 10s)));
  EXPECT_GE(std::chrono::steady_clock::now() - cut, SctpTransport::kSilenceLimit - 100ms);
  EXPECT_NE(a->failureText().find("nothing heard from the peer for " +
                                  std::to_string(SctpTransport::kSilenceLimit.count()) + " s"),
            std::string::npos)
      << a->failureText();
  EXPECT_FALSE(a->closed.raised());
}

}  // namespace
}  // namespace zb::rtc
