// A data channel: reliable, ordered messages, text or binary, between the
// two ends of a peer connection. Created by PeerConnection (ours) or handed
// over by its data-channel callback (the peer's).
//
// Sending queues the message; the network thread moves queued messages into
// the SCTP association as it has room. bufferedAmount() is what was queued
// and not yet taken, so a sender that waits for it to fall keeps its memory
// bounded.
//
// Threads: every method of the user's side may be called from any thread.
// Callbacks run on the connection's executor thread, one at a time and in
// order: the open callback first, then each message, the close callback
// last. A callback registered while the channel is being announced (inside
// the peer connection's data-channel callback) sees everything that
// follows. A callback must not wait for another callback of the same
// connection.
//
// The stack's side, below the user's, is how the connection's channel table
// (rtc/channel_table.h) moves the channel from state to state on the
// network thread and how its callbacks reach the executor; only the stack
// calls it. Its fields are changed by this class's methods alone.
//
// Locking: mu_ guards every field marked GUARDED_BY below. It is a leaf:
// nothing else is locked, and no callback runs, while it is held.
#ifndef ZB_RTC_DATA_CHANNEL_H_
#define ZB_RTC_DATA_CHANNEL_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "base/thread_annotations.h"

namespace zb::rtc {

class Connection;

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  // isText tells a text message from a binary one; bytes are valid for the
  // duration of the call.
  using MessageHandler = std::function<void(bool isText, std::string_view bytes)>;

  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& label() const { return label_; }

  // Runs once the channel is open; registered later than that, it runs
  // right after registration.
  void onOpen(std::function<void()> fn) EXCLUDES(mu_);
  void onClose(std::function<void()> fn) EXCLUDES(mu_);
  void onMessage(MessageHandler fn) EXCLUDES(mu_);
  void onBufferedAmountLow(std::function<void()> fn) EXCLUDES(mu_);
  // The low callback runs when bufferedAmount() falls from above this value
  // to it or below. Default 0.
  void setBufferedAmountLowThreshold(std::uint64_t bytes) EXCLUDES(mu_);

  // Queue one message. An error when the channel is not open, or when the
  // message exceeds the size the peer accepts (its a=max-message-size).
  // Empty messages are allowed.
  Error sendText(std::string_view text) EXCLUDES(mu_);
  Error sendBytes(const void* data, std::size_t len) EXCLUDES(mu_);
  // Bytes queued by send and not yet taken by the SCTP association.
  std::uint64_t bufferedAmount() const EXCLUDES(mu_);

  // Sends what is queued, then closes both directions; the close callback
  // runs once the peer has closed its side too.
  void close() EXCLUDES(mu_);

  // ---- The stack's side ----

  // A message waiting to go out on the channel's stream.
  struct Outgoing {
    std::uint32_t ppid;
    std::string data;
    std::uint64_t counted;  // its share of bufferedAmount()
  };
  // What flushing the channel calls for next: the message at the front of
  // its queue, or, once a closing channel's queue is empty, the reset of
  // its stream (asked for once). Neither when there is nothing to do.
  struct Next {
    const Outgoing* message = nullptr;  // stays put until sent(): see queue_
    bool reset = false;
  };

  // Any thread; connection is the stack the channel belongs to.
  DataChannel(std::string label, std::weak_ptr<Connection> connection);

  // Network thread.
  // The SCTP stream the channel has, or -1 before it opened.
  int stream() const { return sid_; }
  // Opens a channel that is still connecting on stream sid, under the
  // peer's message size limit (0 for none). dcepMessage, our OPEN or our
  // ACK of the peer's, leads the queue. False when the channel was closed
  // before it could open.
  bool open(int sid, std::uint64_t maxMessageSize, std::string dcepMessage) EXCLUDES(mu_);
  // Open, with the peer's direction open too: a second OPEN from the peer
  // on this stream is a duplicate rather than a new channel.
  bool live() const EXCLUDES(mu_);
  // The peer is closing its direction: ours closes too, after what is
  // already queued.
  void closeAfterPeer() EXCLUDES(mu_);
  Next next() EXCLUDES(mu_);
  // The message next() gave has been taken by the association (or refused
  // for good); true when bufferedAmount() thereby fell from above the low
  // threshold to it or below.
  bool sent() EXCLUDES(mu_);
  // A stream reset has finished, the peer's direction or ours; true when
  // the other direction had finished already, so that both are closed.
  bool incomingResetDone();
  bool outgoingResetDone();
  // Refuses sends from now on and drops what is queued; false when the
  // channel had finished already.
  bool finish() EXCLUDES(mu_);

  // The executor.
  void deliverOpen() EXCLUDES(mu_);
  void deliverMessage(bool isText, std::string_view bytes) EXCLUDES(mu_);
  void deliverClose() EXCLUDES(mu_);
  void deliverBufferedAmountLow() EXCLUDES(mu_);

 private:
  enum class State { Connecting, Open, Closing, Closed };

  Error send(std::uint32_t ppid, std::uint32_t emptyPpid, const void* data, std::size_t len) EXCLUDES(mu_);
  // The user's close: false when the channel was closing or closed already.
  bool beginClosing() EXCLUDES(mu_);

  const std::string label_;
  const std::weak_ptr<Connection> connection_;

  mutable Mutex mu_;
  State state_ GUARDED_BY(mu_) = State::Connecting;
  // Senders only append and only the network thread pops, so the element
  // next() points at stays put while the lock is released.
  std::deque<Outgoing> queue_ GUARDED_BY(mu_);
  std::uint64_t buffered_ GUARDED_BY(mu_) = 0;
  std::uint64_t lowThreshold_ GUARDED_BY(mu_) = 0;
  std::uint64_t maxMessageSize_ GUARDED_BY(mu_) = 0;  // 0 means no limit
  bool resetSent_ GUARDED_BY(mu_) = false;  // our direction is closing
  bool openDelivered_ GUARDED_BY(mu_) = false;
  std::function<void()> onOpen_ GUARDED_BY(mu_);  // cleared when run
  std::function<void()> onClose_ GUARDED_BY(mu_);
  std::function<void()> onLow_ GUARDED_BY(mu_);
  MessageHandler onMessage_ GUARDED_BY(mu_);

  // Network thread only.
  int sid_ = -1;  // SCTP stream, once the association is up
  bool resetDone_ = false;  // our direction is closed
  bool peerReset_ = false;  // the peer closed its direction
};

}  // namespace zb::rtc

#endif  // ZB_RTC_DATA_CHANNEL_H_
