// The node's side of the upload protocol on one "zb-upload-v1" channel.
//
// The uploader announces a chunk with "PUT <chunk id> <size>" (then it needs
// the agent's allowance) or "PUT <chunk id> <size> <sha256> <permit>", then
// sends the chunk's bytes as binary messages. The bytes go straight into a
// temporary file; once all have arrived a finish task of its own checks the
// permit or waits for the allowance, reserves budget, commits the file,
// emits "stored" and replies "OK <id>". Every refusal is logged, emitted as
// "rejected" and replied "ERR <id or -> <code>", in that order.
//
// Threads: onMessage and onClose are the channel's notifications, delivered
// one at a time with the close after the last message; the current chunk is
// theirs alone and has no lock. Finish tasks run concurrently on threads of
// their own and own their chunk exclusively.
#ifndef ZB_NODE_UPLOAD_UPLOAD_CHANNEL_H_
#define ZB_NODE_UPLOAD_UPLOAD_CHANNEL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "node/channel.h"
#include "node/store/store.h"
#include "node/upload/session.h"

namespace zb {

inline constexpr const char* kUploadLabel = "zb-upload-v1";

struct PutCommand {
  std::string chunkId;  // lower case
  std::int64_t size = 0;
  std::string sha256;   // lower case; empty in the three-field form
  std::string permit;   // lower case; empty in the three-field form
};

// Parses a "PUT" command; every error is PROTOCOL.
Result<PutCommand> parsePut(std::string_view text);

// What may wait unsent on an upload channel before a reply closes it
// instead: replies are a few dozen bytes each, and an uploader that reads
// them never lets this many pile up.
constexpr std::uint64_t kReplyBacklogLimit = 1 << 20;

// Replies and failure reports of one channel, shared by its notifications
// and its finish tasks.
class UploadReplies {
 public:
  UploadReplies(std::shared_ptr<Session> s, std::shared_ptr<Channel> ch)
      : session_(std::move(s)), channel_(std::move(ch)) {}
  // Sends text; a failed send is logged and otherwise ignored. With more
  // than kReplyBacklogLimit unsent the channel is closed instead.
  void reply(const std::string& text) const;
  // Logs, emits "rejected" and replies "ERR <chunkId> <code>".
  void fail(const std::string& chunkId, const Error& err) const;
  Channel& channel() const { return *channel_; }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<Channel> channel_;
};

// Settles one completely received chunk; releases its slot on every way out.
void finish(std::shared_ptr<Session> s, std::shared_ptr<Incoming> in, UploadReplies replies);

class UploadChannel {
 public:
  UploadChannel(std::shared_ptr<Session> s, std::shared_ptr<Channel> ch);

  void onMessage(bool isText, std::string_view bytes);
  void onClose();

 private:
  enum class State { empty, receiving, draining };

  void onCommand(std::string_view text);
  void onBytes(std::string_view bytes);
  // Ends the receiving chunk: discards it, frees its slot, reports err.
  void failReceiving(const Error& err);
  // Closes the channel after a refusal that ends it; later messages are
  // ignored.
  void closeChannel();

  const std::shared_ptr<Session> session_;
  const UploadReplies replies_;

  State state_ = State::empty;
  std::shared_ptr<Incoming> in_;  // while receiving
  std::string drainId_;           // while draining
  std::int64_t drainSize_ = 0;
  std::int64_t drained_ = 0;
  bool closing_ = false;  // we closed the channel
};

}  // namespace zb

#endif  // ZB_NODE_UPLOAD_UPLOAD_CHANNEL_H_
