// The inside of a peer connection: the three transports stacked ICE -> DTLS
// -> SCTP, brought up as the offer/answer exchange (rtc/signaling.h) calls
// for; the data channels multiplexed on SCTP (rtc/channel_table.h); the
// executor that runs user callbacks; and the connection's state, up to its
// failure or close. PeerConnection is its public handle.
//
// Threads:
// - The network loop thread owns the transports and every field marked
//   "loop" below. Public operations called from other threads run there
//   through EventLoop::call, so they see a consistent state.
// - The executor thread runs every user callback, in order.
// - DataChannel::send runs on the caller's thread; it queues under the
//   channel's lock and asks for a flush on the loop.
//
// Locking: handlersMu_ guards the two connection-level handlers and the
// failure text. Like every lock of the stack (a DataChannel's, the network
// loop's task queue, an executor's queue) it is a leaf: no other lock is
// taken while it is held, and no callback runs under it. So the stack has
// no lock order of its own, and a caller may hold locks of its own when it
// calls in: those always come first.
//
// Lifetime: tasks posted to the loop or the executor hold a shared_ptr, so
// the connection outlives any work in flight. The transports' callbacks
// capture `this`; the transports are destroyed on the loop, by a posted task
// rather than inside their own callbacks, and only after the channel table
// has let go of the SCTP transport.
//
// The data channels, their streams and the flushing of what they queue are
// the channel table's (rtc/channel_table.h).
//
// A connection whose DTLS is up fails, rather than stays "connected", when
// its SCTP association does not follow within SctpTransport::kSetupLimit
// or the peer aborts it before it is up: a peer that gave up on the DTLS
// handshake's outcome (pion does, on a missing use_srtp) may say nothing.
//
// Receive backpressure: messages posted to the executor but not yet
// delivered are counted; above kPauseAt the SCTP socket is no longer read,
// so SCTP's window closes and the peer slows down, until delivery brings the
// count to kResumeAt.
#ifndef ZB_RTC_CONNECTION_H_
#define ZB_RTC_CONNECTION_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "rtc/certificate.h"
#include "rtc/channel_table.h"
#include "rtc/data_channel.h"
#include "rtc/dtls_transport.h"
#include "rtc/event_loop.h"
#include "rtc/ice_transport.h"
#include "rtc/sctp_transport.h"
#include "rtc/sdp.h"
#include "rtc/serial_executor.h"
#include "rtc/signaling.h"
#include "rtc/types.h"

namespace zb::rtc {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static constexpr std::uint64_t kPauseAt = 4 * 1024 * 1024;
  static constexpr std::uint64_t kResumeAt = 2 * 1024 * 1024;

  static Result<std::shared_ptr<Connection>> create(EventLoop& loop, const std::vector<IceServer>& servers);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The public operations; any thread. See PeerConnection.
  void onStateChange(std::function<void(PeerState)> fn) EXCLUDES(handlersMu_);
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) EXCLUDES(handlersMu_);
  Error setRemoteDescription(const SessionDescription& d);
  Result<SessionDescription> createOffer();
  Result<SessionDescription> createAnswer();
  std::shared_ptr<Signal> gatheringComplete() const { return gathered_; }
  Error setLocalDescription(const SessionDescription& d);
  SessionDescription localDescription();
  Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label);
  Result<CandidatePair> selectedCandidatePair();
  void close();
  std::string failureReason() EXCLUDES(handlersMu_);

  // For DataChannel; any thread.
  void scheduleFlush();
  void postCallback(std::function<void()> fn) { exec_.post(std::move(fn)); }
  // ch has made itself closing; the table takes it from there on the loop.
  void closeChannel(std::shared_ptr<DataChannel> ch);

 private:
  Connection(EventLoop& loop, std::shared_ptr<const Certificate> cert);
  Error init(std::vector<StunEndpoint> stun);  // loop

  // Signalling; loop.
  // Why no signalling step may run: the connection closed, or failed (its
  // transports are gone, or about to be); no error while it is usable.
  Error ended() const;
  Error applyRemote(const SessionDescription& d);
  Error applyLocal(const SessionDescription& d);
  LocalDescription describe(DtlsSetup setup) const;
  Error startTransports();

  // Transport events; loop.
  void onIceState(IceTransport::State s);
  void onIcePacket(const std::uint8_t* data, std::size_t len);
  void onDtlsConnected();
  void onSctpConnected(std::uint16_t outboundStreams);
  void onSctpMessage(std::uint16_t sid, std::uint32_t ppid, std::string&& data);
  void delivered(std::uint64_t bytes);  // executor

  // Channels; loop.
  std::shared_ptr<DataChannel> newChannel(std::string label);
  void announce(const std::shared_ptr<DataChannel>& ch);

  // Ending; loop.
  void setState(PeerState s);
  void fail(const Error& why) EXCLUDES(handlersMu_);
  void end();
  void destroyTransports();

  EventLoop& loop_;
  SerialExecutor exec_;
  const std::shared_ptr<const Certificate> cert_;
  const std::shared_ptr<Signal> gathered_;
  const std::uint64_t sessionId_;
  std::atomic<bool> flushPosted_{false};
  std::atomic<std::uint64_t> undelivered_{0};
  std::atomic<bool> readPaused_{false};

  Mutex handlersMu_;
  std::function<void(PeerState)> stateHandler_ GUARDED_BY(handlersMu_);
  std::function<void(std::shared_ptr<DataChannel>)> channelHandler_ GUARDED_BY(handlersMu_);
  std::string failure_ GUARDED_BY(handlersMu_);

  std::unique_ptr<IceTransport> ice_;  // loop
  std::unique_ptr<DtlsTransport> dtls_;  // loop
  std::unique_ptr<SctpTransport> sctp_;  // loop
  PeerState state_ = PeerState::New;  // loop
  Signaling signaling_;  // loop
  bool iceConnected_ = false;  // loop
  bool dtlsConnected_ = false;  // loop
  ChannelTable channels_;  // loop; after exec_, which it posts to
};

}  // namespace zb::rtc

#endif  // ZB_RTC_CONNECTION_H_
