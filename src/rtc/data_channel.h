// A data channel: reliable, ordered messages, text or binary, between the
// two ends of a peer connection. Created by PeerConnection (ours) or handed
// over by its data-channel callback (the peer's).
//
// Sending queues the message; the network thread moves queued messages into
// the SCTP association as it has room. bufferedAmount() is what was queued
// and not yet taken, so a sender that waits for it to fall keeps its memory
// bounded.
//
// Threads: every method may be called from any thread. Callbacks run on the
// connection's executor thread, one at a time and in order: the open
// callback first, then each message, the close callback last. A callback
// registered while the channel is being announced (inside the peer
// connection's data-channel callback) sees everything that follows. A
// callback must not wait for another callback of the same connection.
//
// Locking: mu_ guards every field marked so below. It is a leaf: nothing
// else is locked, and no callback runs, while it is held.
#ifndef ZB_RTC_DATA_CHANNEL_H_
#define ZB_RTC_DATA_CHANNEL_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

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
  void onOpen(std::function<void()> fn);
  void onClose(std::function<void()> fn);
  void onMessage(MessageHandler fn);
  void onBufferedAmountLow(std::function<void()> fn);
  // The low callback runs when bufferedAmount() falls from above this value
  // to it or below. Default 0.
  void setBufferedAmountLowThreshold(std::uint64_t bytes);

  // Queue one message. An error when the channel is not open, or when the
  // message exceeds the size the peer accepts (its a=max-message-size).
  // Empty messages are allowed.
  Error sendText(std::string_view text);
  Error sendBytes(const void* data, std::size_t len);
  // Bytes queued by send and not yet taken by the SCTP association.
  std::uint64_t bufferedAmount() const;

  // Sends what is queued, then closes both directions; the close callback
  // runs once the peer has closed its side too.
  void close();

 private:
  friend class Connection;
  enum class State { Connecting, Open, Closing, Closed };
  struct Outgoing {
    std::uint32_t ppid;
    std::string data;
    std::uint64_t counted;  // its share of bufferedAmount()
  };

  DataChannel(std::string label, std::weak_ptr<Connection> connection);
  Error send(std::uint32_t ppid, std::uint32_t emptyPpid, const void* data, std::size_t len);

  // Run on the executor by Connection.
  void deliverOpen();
  void deliverMessage(bool isText, std::string_view bytes);
  void deliverClose();
  void deliverBufferedAmountLow();

  const std::string label_;
  const std::weak_ptr<Connection> connection_;

  mutable std::mutex mu_;
  State state_ = State::Connecting;  // guarded by mu_
  std::deque<Outgoing> queue_;  // guarded by mu_; popped on the network thread only
  std::uint64_t buffered_ = 0;  // guarded by mu_
  std::uint64_t lowThreshold_ = 0;  // guarded by mu_
  std::uint64_t maxMessageSize_ = 0;  // guarded by mu_; 0 means no limit
  bool openDelivered_ = false;  // guarded by mu_
  std::function<void()> onOpen_;  // guarded by mu_; cleared when run
  std::function<void()> onClose_;  // guarded by mu_
  std::function<void()> onLow_;  // guarded by mu_
  MessageHandler onMessage_;  // guarded by mu_

  // Network thread only.
  int sid_ = -1;  // SCTP stream, once the association is up
  bool resetSent_ = false;  // our direction is closing
  bool resetDone_ = false;  // ...and is closed
  bool peerReset_ = false;  // the peer closed its direction
};

}  // namespace zb::rtc

#endif  // ZB_RTC_DATA_CHANNEL_H_
