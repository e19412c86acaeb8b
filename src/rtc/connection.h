// The inside of a peer connection: signalling state, the three transports
// stacked ICE -> DTLS -> SCTP, the data channels multiplexed on SCTP, and the
// executor that runs user callbacks. PeerConnection is its public handle.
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
// failure text. It is a
// leaf, never held together with a DataChannel's lock, and no callback runs
// while either is held.
//
// Lifetime: tasks posted to the loop or the executor hold a shared_ptr, so
// the connection outlives any work in flight. The transports' callbacks
// capture `this`; the transports are destroyed on the loop, by a posted task
// rather than inside their own callbacks.
//
// Closing a channel resets its stream in both directions, each side its
// own outgoing one. When the peer starts, our reset is asked for as soon as
// its request is seen and nothing of ours is left to send, ahead of
// usrsctp's answer, because some peers (aiortc) reuse the stream id for a
// new channel the moment their own reset is answered. An OPEN on a stream
// whose channel the peer has closed ends that channel and opens the new
// one; while our reset of the old one is still under way, the new channel's
// messages wait for it (usrsctp refuses data on a stream being reset).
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "rtc/certificate.h"
#include "rtc/data_channel.h"
#include "rtc/dtls_transport.h"
#include "rtc/event_loop.h"
#include "rtc/ice_transport.h"
#include "rtc/sctp_transport.h"
#include "rtc/sdp.h"
#include "rtc/serial_executor.h"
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
  void onStateChange(std::function<void(PeerState)> fn);
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn);
  Error setRemoteDescription(const SessionDescription& d);
  Result<SessionDescription> createOffer();
  Result<SessionDescription> createAnswer();
  std::shared_ptr<Signal> gatheringComplete() const { return gathered_; }
  Error setLocalDescription(const SessionDescription& d);
  SessionDescription localDescription();
  Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label);
  Result<CandidatePair> selectedCandidatePair();
  void close();
  std::string failureReason();

  // For DataChannel; any thread.
  void scheduleFlush();
  void postCallback(std::function<void()> fn) { exec_.post(std::move(fn)); }
  void closeChannel(std::shared_ptr<DataChannel> ch);

 private:
  enum class Signaling { Stable, HaveLocalOffer, HaveRemoteOffer };

  Connection(EventLoop& loop, std::shared_ptr<const Certificate> cert);
  Error init(std::vector<StunEndpoint> stun);  // loop

  // Signalling; loop.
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
  void onControlMessage(std::uint16_t sid, const std::string& data);
  void onResetRequested(std::uint16_t sid);
  void onIncomingReset(std::uint16_t sid);
  void closeAfterPeer(const std::shared_ptr<DataChannel>& ch);
  void onOutgoingReset(std::uint16_t sid);

  // Channels; loop.
  bool openChannel(const std::shared_ptr<DataChannel>& ch, int sid, std::string firstMessage);
  int freeStreamId() const;
  void flush();
  bool flushOne(const std::shared_ptr<DataChannel>& ch);
  void finishChannel(const std::shared_ptr<DataChannel>& ch);
  void closeAllChannels();

  // Ending; loop.
  void setState(PeerState s);
  void fail(const Error& why);
  void end();
  void destroyTransports();
  void delivered(std::uint64_t bytes);  // executor

  EventLoop& loop_;
  SerialExecutor exec_;
  const std::shared_ptr<const Certificate> cert_;
  const std::shared_ptr<Signal> gathered_;
  const std::uint64_t sessionId_;
  std::atomic<bool> flushPosted_{false};
  std::atomic<std::uint64_t> undelivered_{0};
  std::atomic<bool> readPaused_{false};

  std::mutex handlersMu_;
  std::function<void(PeerState)> stateHandler_;  // guarded by handlersMu_
  std::function<void(std::shared_ptr<DataChannel>)> channelHandler_;  // guarded by handlersMu_
  std::string failure_;  // guarded by handlersMu_

  std::unique_ptr<IceTransport> ice_;  // loop
  std::unique_ptr<DtlsTransport> dtls_;  // loop
  std::unique_ptr<SctpTransport> sctp_;  // loop
  PeerState state_ = PeerState::New;  // loop
  Signaling signaling_ = Signaling::Stable;  // loop
  bool negotiated_ = false;  // loop; an offer/answer exchange completed
  std::optional<LocalDescription> createdOffer_;  // loop
  std::optional<LocalDescription> createdAnswer_;  // loop
  std::optional<LocalDescription> local_;  // loop
  std::string localType_;  // loop
  std::optional<RemoteDescription> remote_;  // loop
  bool dtlsClient_ = false;  // loop
  bool iceConnected_ = false;  // loop
  bool dtlsConnected_ = false;  // loop
  bool sctpConnected_ = false;  // loop
  bool flushBlocked_ = false;  // loop; SCTP's buffer is full
  std::uint16_t lastFlushed_ = 0;  // loop; the stream flush() served last
  std::uint16_t outboundStreams_ = 0;  // loop
  std::map<std::uint16_t, std::shared_ptr<DataChannel>> channels_;  // loop; by stream id
  // loop; channels whose outgoing reset is under way, by stream id. One
  // may have left channels_ already, for a channel the peer opened anew.
  std::map<std::uint16_t, std::shared_ptr<DataChannel>> resetting_;
  std::vector<std::shared_ptr<DataChannel>> waiting_;  // loop; ours, before SCTP is up
};

}  // namespace zb::rtc

#endif  // ZB_RTC_CONNECTION_H_
