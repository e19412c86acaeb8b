// SCTP (usrsctp) over DTLS: one association per connection on an AF_CONN
// socket whose "wire" is the DTLS transport. Messages keep their stream id
// and payload protocol id; streams are closed by resetting them.
//
// usrsctp runs without threads of its own: the network loop feeds it packets
// and drives its timers, so every usrsctp call and callback happens on that
// thread. (Its threaded mode would also open raw SCTP sockets on the host,
// which this stack has no use for.) usrsctp calls the packet output and
// socket upcall with its locks held; both only hand work on and never call
// back into usrsctp.
//
// Every SACK usrsctp makes goes out as it is made, but for those reporting
// a gap or a duplicate, which leave spaced (SackPacer). Senders grow their
// congestion window per SACK, not per byte acknowledged
// (RFC 4960 7.2.1: at most one MTU per SACK in slow start, which Chromium's
// and Firefox's stacks follow), so a receiver that sends fewer SACKs slows
// every sender down as soon as the path has a round trip worth the name:
// one SACK per run of 16 packets held a browser at a few packets in
// flight, under 1 MB/s at 10 ms round trip.
//
// Our answers to the peer's stream reset requests go out twice more, on
// their own, a little later (kRepeatAfter in the .cc): aiortc never repeats
// a request whose answer was lost, and its channel then stays "closing" for
// good; a slow peer's socket does drop packets. An answer to a request the
// peer no longer has outstanding is ignored (RFC 6525).
//
// The peer's stream reset requests reach usrsctp only once it can perform
// them at once (ResetHold): usrsctp can leave one it had to queue pending
// for good.
//
// Receive backpressure: while reading is paused the socket's receive buffer
// fills, the advertised window closes, and the peer stops sending.
//
// Threads: everything, callbacks included, on the network loop thread. The
// owner must not destroy the transport from inside one of its callbacks.
// Events caused by a received packet are reported from inside receive(),
// once usrsctp has finished with the packet; others from a posted task.
#ifndef ZB_RTC_SCTP_TRANSPORT_H_
#define ZB_RTC_SCTP_TRANSPORT_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/event_loop.h"
#include "rtc/sctp_reset_hold.h"
#include "rtc/sctp_sack_pacer.h"
#include "rtc/sctp_straggler_filter.h"

struct socket;

namespace zb::rtc {

class SctpTransport {
 public:
  // The largest message we accept; advertised as a=max-message-size.
  static constexpr std::size_t kMaxMessageSize = 262144;
  // Streams asked for in each direction.
  static constexpr std::uint16_t kStreams = 1024;
  // How long after create() the association may take to come up. A healthy
  // one needs a round trip or two; a peer that finished DTLS and will never
  // speak SCTP (one whose DTLS gave up on the handshake after it finished,
  // as pion's does when an extension it requires is missing) would
  // otherwise hold the connection "connected" for good.
  static constexpr std::chrono::seconds kSetupLimit{12};
  // Once up, the association fails when nothing at all has arrived from
  // the peer for kSilenceLimit: the peer is gone, or no longer wants what
  // we send. Every packet counts, and each has passed DTLS, so only the
  // peer can keep the association alive. Heartbeats every
  // kHeartbeatInterval (plus a retransmission timeout, as usrsctp spaces
  // them) make an idle peer answer several times within the limit, so a
  // few lost packets on a lossy path never end it.
  static constexpr std::chrono::seconds kSilenceLimit{20};
  static constexpr std::chrono::seconds kHeartbeatInterval{2};
  // The send buffer holds what we sent until it is acknowledged, so it
  // bounds what we can have in flight: sized for one connection to fill
  // 100 Mbit/s at 100 ms round trip (a bandwidth-delay product of 1.25 MB),
  // with room for what waits behind a loss. A data channel's buffered
  // amount counts what this buffer has not taken. Memory is taken as data
  // comes, not reserved.
  static constexpr int kSendBuffer = 2 * 1024 * 1024;
  // The receive buffer is the window we advertise, the most a sender may
  // have in flight. Browsers send without pacing, in bursts as large as
  // the window allows, so a window far above the path's bandwidth-delay
  // product plus its bottleneck's queue overflows that queue again and
  // again (traced: Chromium at 50 ms round trip under a 40 Mbit/s cap with
  // a 100 ms queue lost a fifth of its packets with a 2 MiB window, none
  // with 512 KiB). So the window follows the path. The INIT offers
  // kWindowCeiling, which senders take as their slow-start threshold (one
  // offered small would hold a long path's sender to growing a packet per
  // round trip); once the association is up the window drops to
  // kWindowFloor. Every step, one smallest round trip long but within
  // kWindowStep and kWindowStepShortest, it becomes kWindowGain times what
  // arrived in the step scaled to that round trip, divided by the sender's
  // share, rising by at most kWindowStepLimit (a sender sends a whole
  // opening at once), never above the ceiling.
  //
  // The share is how much of the window a sender keeps in flight when the
  // window holds it back: usrsctp senders (another node) charge every DATA
  // chunk 256 bytes against the window and keep about 0.8 of it in flight,
  // the browsers nearly all. Without it a usrsctp sender's window grew by
  // 1.25 x 0.8 a step, which held a link at 50 ms one way to 0.4 of its
  // path. It is the largest share seen, starting at kSenderShareFloor.
  //
  // The window never shrinks: usrsctp drops what arrives beyond a window
  // shrunk under data already in flight, and the sender takes that for
  // congestion (traced: a link at 50 ms one way whose window went from
  // 800 to 512 KiB halved its rate and stayed there, with nothing lost on
  // the path). Arrivals in order also stop during every loss recovery,
  // which would shrink the window just when data waits behind the hole.
  //
  // A sender the window holds back fills it each round trip and the window
  // grows; once the path limits the rate the window stays near
  // kWindowGain / share of the bandwidth-delay product, leaving room in
  // the bottleneck's queue. The ceiling is about twice what 100 Mbit/s at
  // 100 ms round trip needs.
  static constexpr int kWindowFloor = 512 * 1024;
  static constexpr int kWindowCeiling = 4 * 1024 * 1024;
  static constexpr double kWindowGain = 1.25;
  static constexpr double kWindowStepLimit = 256 * 1024;
  static constexpr std::chrono::milliseconds kWindowStep{250};
  static constexpr std::chrono::milliseconds kWindowStepShortest{50};
  static constexpr double kSenderShareFloor = 0.8;
  // Senders grow their congestion window by at most a packet per SACK
  // while they probe, so acknowledging every other packet (the usual)
  // grows it by half a window per round trip instead of doubling it. Below
  // kQuickSackRate we acknowledge every packet, which at 200 ms round trip
  // brings a browser to a 512 KiB window 0.8 s sooner. Above it, every
  // kSackEveryAtSpeed-th: a fast sender gets our SACKs in bursts, and
  // Chromium's socket (128 KiB) dropped hundreds of them per upload at
  // 50 ms round trip without a cap, after which it stalled for seconds.
  // Not every fourth: a usrsctp sender (Firefox) sends at most 4 packets
  // per SACK and then caps its congestion window at what is in flight
  // plus those 4, so with a SACK per 4 packets its window never grows
  // again (Firefox held at 9.5 MB/s where every other packet gave 17–20).
  // Every third costs Chromium fewer drops and lets Firefox grow by a
  // packet per SACK. A gap in the data is acknowledged at once whatever
  // the setting (spaced by SackPacer). On a path whose round trip is too
  // short to measure, every kSackEveryUsual-th: there a SACK for every
  // packet doubled the SACKs of a fast transfer for nothing and cost about
  // a tenth of its speed.
  static constexpr double kQuickSackRate = 4e6;  // bytes per second
  static constexpr std::uint32_t kSackEveryAtSpeed = 3;
  static constexpr std::uint32_t kSackEveryUsual = 2;
  static constexpr std::uint32_t kSackDelay = 200;  // ms, the usual

  struct Callbacks {
    std::function<void(const std::uint8_t* data, std::size_t len)> sendPacket;  // to DTLS
    std::function<void(std::uint16_t outboundStreams)> onConnected;
    std::function<void()> onClosed;  // the association ended: shutdown, abort or loss
    // The association never came up (not within kSetupLimit of create(),
    // or the peer aborted it first), or it was up and the peer fell silent
    // for kSilenceLimit. onClosed is then not called.
    std::function<void(const Error& why)> onFailed;
    std::function<void(std::uint16_t sid, std::uint32_t ppid, std::string&& data)> onMessage;
    // The peer asks to reset its direction of sid: reported from a packet
    // before usrsctp answers it (see receive()).
    std::function<void(std::uint16_t sid)> onResetRequested;
    std::function<void(std::uint16_t sid)> onIncomingReset;  // the peer closed its direction
    // The peer closed its direction of every stream: a request that lists
    // no stream means all of them (RFC 6525).
    std::function<void()> onEveryIncomingReset;
    std::function<void(std::uint16_t sid)> onOutgoingReset;  // our reset finished (or was refused)
    std::function<void()> onWritable;  // room again after a send reported Full
  };

  static Result<std::unique_ptr<SctpTransport>> create(EventLoop& loop, std::uint16_t localPort,
                                                       std::uint16_t remotePort, Callbacks callbacks);
  // Aborts the association if it is still up.
  ~SctpTransport();
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // One SCTP packet that arrived as DTLS application data.
  void receive(const std::uint8_t* data, std::size_t len);

  enum class SendResult { Sent, Full, Failed };
  // Queues one whole message in the association; Full means try again after
  // onWritable.
  SendResult send(std::uint16_t sid, std::uint32_t ppid, const void* data, std::size_t len);
  // Resets our outgoing direction of sid (after its queued data); the
  // result arrives through onOutgoingReset, never from inside this call.
  // usrsctp refuses new data on sid until then.
  void resetStream(std::uint16_t sid);
  void setReadPaused(bool paused);

 private:
  SctpTransport(EventLoop& loop, Callbacks callbacks);
  Error open(std::uint16_t localPort, std::uint16_t remotePort);
  void scheduleEvents();
  void handleEvents();
  void readAll();
  void handleNotification(const std::string& n);
  // The association is over: onClosed once it had come up, onFailed with
  // `notUp` before.
  void finish(const std::string& notUp);
  // Ends the association as failed, up or not.
  void fail(const std::string& why);
  // Stops every timer; nothing more is reported after the one ending.
  void markEnded();
  // Arms the silence check for what is left of kSilenceLimit.
  void watchSilence();
  // Drops the window from the ceiling offered in the INIT to the floor and
  // acknowledges every packet.
  void startFollowingPath();
  // Sets the advertised window and the SACK frequency from the last step's
  // arrivals; then again every step while the association lasts.
  void followPath();
  // Sets the window from what arrived in the last step (`rate` bytes a
  // second over `seconds`).
  void resizeWindow(double rate, double seconds);
  // Sends a SACK for every `packets` packets (or after kSackDelay).
  void acknowledgeEvery(std::uint32_t packets);
  // The association's smoothed round trip as usrsctp has it; 0 before the
  // first measurement.
  std::chrono::milliseconds smoothedRoundTrip();
  void handleStreamReset(const std::string& n);
  void sendResets();
  // Hands one packet to usrsctp and handles what it brought.
  void input(const std::uint8_t* data, std::size_t len);
  struct Repeat {
    std::vector<std::uint8_t> packet;
    std::size_t sent;  // times so far
    std::chrono::steady_clock::time_point due;
  };
  void repeatLater(std::vector<std::uint8_t> packet);
  // Queues the next sending of r, counted from `from`; true when it is now
  // the first one due.
  bool queueRepeat(Repeat r, std::chrono::steady_clock::time_point from);
  void sendRepeats();
  // Sends the SACK the pacer held, once it is due.
  void sendHeldSack();

  static int output(void* addr, void* buffer, std::size_t len, std::uint8_t tos, std::uint8_t setDf);
  static void upcall(struct socket* sock, void* arg, int flags);
  friend struct SctpRegistry;

  EventLoop& loop_;
  const Callbacks cb_;
  const std::uintptr_t id_;  // our AF_CONN address; see the registry in the .cc
  struct socket* sock_ = nullptr;
  bool inInput_ = false;  // inside usrsctp_conninput
  bool eventsWanted_ = false;  // an upcall came during it
  bool eventsPosted_ = false;
  bool readPaused_ = false;
  bool writeBlocked_ = false;
  bool up_ = false;  // the association came up
  bool ended_ = false;
  EventLoop::Timer setupDeadline_;
  EventLoop::Timer silenceCheck_;
  std::chrono::steady_clock::time_point lastHeard_;  // the peer's last packet
  EventLoop::Timer windowStep_;
  int window_ = kWindowCeiling;  // the receive buffer as last set
  int previousWindow_ = kWindowCeiling;  // the one before
  double senderShare_ = kSenderShareFloor;
  std::uint32_t sackEvery_ = kSackEveryUsual;  // usrsctp's default
  std::chrono::milliseconds minRoundTrip_ = std::chrono::milliseconds::max();
  std::uint64_t arrived_ = 0;  // message bytes read since windowSince_
  std::chrono::steady_clock::time_point windowSince_;
  std::string message_;  // a message being reassembled
  bool discarding_ = false;  // message_ grew past kMaxMessageSize
  std::string notification_;
  StragglerFilter stragglers_;
  ResetHold resetHold_;
  std::deque<Repeat> repeats_;  // by due time
  std::unique_ptr<EventLoop::Timer> repeatTimer_;
  SackPacer sackPacer_;
  EventLoop::Timer heldSackTimer_;
  std::vector<std::uint8_t> edited_;  // an incoming packet the filters changed
  std::deque<std::uint16_t> resetsWanted_;
  bool resetInFlight_ = false;
};

}  // namespace zb::rtc

#endif  // ZB_RTC_SCTP_TRANSPORT_H_
