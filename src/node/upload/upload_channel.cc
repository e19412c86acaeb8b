/*
 * Turns one channel's messages into stored chunks. onMessage passes text to onCommand, which
 * claims a session slot and opens an Incoming, and binary data to onBytes, which fills it. When
 * the last byte is in, the Incoming moves to a finish thread, and the channel can take the next
 * PUT meanwhile. A slot won by acquire goes back once: through release while bytes still arrive,
 * through releaseReceived after received.
 */
#include "node/upload/upload_channel.h"

#include "base/fields.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/thread.h"
#include "node/server.h"
#include "node/store/chunk_id.h"

namespace zb {

namespace {

constexpr std::size_t kQuotedCommandBytes = 60;

Error protocolError(std::string message) { return codedError("PROTOCOL", std::move(message)); }

}  // namespace

Result<PutCommand> parsePut(std::string_view text) {
  std::vector<std::string_view> f = splitFields(text);
  if ((f.size() != 3 && f.size() != 5) || f[0] != "PUT") {
    std::string shown(text.substr(0, kQuotedCommandBytes));
    if (text.size() > kQuotedCommandBytes) shown += "...";
    return protocolError(format("unknown command %q", shown));
  }
  if (!isChunkId(f[1])) return protocolError("bad chunk id");
  std::optional<std::int64_t> size = parseDecimal(f[2]);
  if (!size || *size <= 0) return protocolError("bad size");
  PutCommand cmd{toLowerAscii(f[1]), *size, "", ""};
  if (f.size() == 5) {
    // The length check also makes the permit non-empty, which is how finish tells this form from
    // the three-field one.
    if (f[3].size() != 64 || f[4].size() != 64) return protocolError("bad permit");
    cmd.sha256 = toLowerAscii(f[3]);
    cmd.permit = toLowerAscii(f[4]);
  }
  return cmd;
}

void UploadReplies::reply(const std::string& text) const {
  // An uploader that keeps sending commands but takes none of the replies
  // would have them pile up in memory without end.
  if (channel_->bufferedAmount() > kReplyBacklogLimit) {
    session_->srv.logf("session %s: uploader takes no replies; closing channel", session_->id);
    channel_->close();
    return;
  }
  if (Error e = channel_->sendText(text)) session_->srv.logf("session %s: reply failed: %v", session_->id, e);
}

void UploadReplies::fail(const std::string& chunkId, const Error& err) const {
  Server& srv = session_->srv;
  srv.logf("session %s: chunk %s: %v", session_->id, chunkId, err);
  std::string code = err.code();
  srv.emit({{"event", "rejected"}, {"session_id", session_->id}, {"chunk_id", chunkId}, {"code", code}});
  reply(format("ERR %s %s", chunkId, code));
}

void finish(std::shared_ptr<Session> s, std::shared_ptr<Incoming> in, UploadReplies replies) {
  const std::string& id = in->chunkID();
  AllowedChunk expected;
  Error err;
  // With a permit, the announced size and hash become the expectation; without one, they come from
  // the allowance, and this thread may block for up to allowWait.
  if (!in->permit.empty()) {
    if (s->permitValid(id, in->size(), in->sha256, in->permit)) {
      expected = AllowedChunk{id, in->size(), in->sha256};
    } else {
      err = codedError("NOT_ALLOWED", "bad permit");
    }
  } else {
    Result<AllowedChunk> a = s->waitAllowed(id, s->srv.allowWait);
    if (a.ok()) {
      expected = *a;
    } else {
      err = codedError("NOT_ALLOWED", "no permission from gateway");
    }
  }
  // A refused reservation leaves nothing to hand back, so that path only discards; a failed commit
  // must return its bytes to the budget.
  if (!err && !s->reserve(in->size())) err = codedError("SPACE", "session budget exhausted");
  if (err) {
    in->discard();
  } else if ((err = in->commit(expected))) {
    s->unreserve(in->size());
  }
  if (err) {
    replies.fail(id, err);
  } else {
    s->srv.emit({{"event", "stored"},
                 {"session_id", s->id},
                 {"chunk_id", id},
                 {"size", in->size()},
                 {"sha256", toLowerAscii(expected.SHA256)}});
    replies.reply("OK " + id);
  }
  // Last, so that the session counts as busy until the outcome has been reported.
  s->releaseReceived();
}

// session_ must stay declared before replies_: it copies s before replies_ moves it away.
UploadChannel::UploadChannel(std::shared_ptr<Session> s, std::shared_ptr<Channel> ch)
    : session_(s), replies_(std::move(s), std::move(ch)) {}

void UploadChannel::onMessage(bool isText, std::string_view bytes) {
  // Messages the uploader sent before it saw our close would only add
  // refusals for a channel that is already going away.
  if (closing_) return;
  session_->touch();
  if (isText) {
    onCommand(bytes);
  } else {
    onBytes(bytes);
  }
}

// Only a receiving chunk holds a slot here: a draining one never got one, and one handed to finish
// is settled there even after the close.
void UploadChannel::onClose() {
  if (state_ == State::receiving) {
    in_->discard();
    in_.reset();
    session_->release();
  }
  state_ = State::empty;
}

void UploadChannel::closeChannel() {
  closing_ = true;
  replies_.channel().close();
}

void UploadChannel::failReceiving(const Error& err) {
  in_->discard();
  session_->release();
  // Copied, because the id is still needed after in_ is reset.
  std::string id = in_->chunkID();
  in_.reset();
  state_ = State::empty;
  replies_.fail(id, err);
}

void UploadChannel::onCommand(std::string_view text) {
  // The partial chunk is refused, but the channel stays open and the new command is still carried
  // out.
  if (state_ == State::receiving) failReceiving(protocolError("incomplete chunk"));
  Result<PutCommand> cmd = parsePut(text);
  if (!cmd.ok()) {
    replies_.fail("-", cmd.error());
    closeChannel();
    return;
  }
  if (!session_->acquire()) {
    replies_.fail(cmd->chunkId, codedError("BUSY", "too many chunks in flight"));
    // Bytes of the refused chunk may already be on their way, so they are counted and dropped
    // instead of failing as data before PUT. For size 100, messages of 60 and 40 bytes bring
    // drained_ to 100 and the state back to empty.
    state_ = State::draining;
    drainId_ = cmd->chunkId;
    drainSize_ = cmd->size;
    drained_ = 0;
    return;
  }
  Server& srv = session_->srv;
  Result<std::shared_ptr<Incoming>> in = newIncoming(srv.storageDir, cmd->chunkId, cmd->size, srv.maxChunk);
  if (!in.ok()) {
    session_->release();
    replies_.fail(cmd->chunkId, in.error());
    std::string code = in.error().code();
    // Any other code refuses this chunk alone and leaves the channel open.
    if (code == "PROTOCOL" || code == "SIZE") closeChannel();
    return;
  }
  in_ = std::move(*in);
  in_->sha256 = cmd->sha256;
  in_->permit = cmd->permit;
  state_ = State::receiving;
}

void UploadChannel::onBytes(std::string_view bytes) {
  switch (state_) {
    case State::empty:
      replies_.fail("-", protocolError("data before PUT"));
      closeChannel();
      return;
    case State::draining:
      drained_ += static_cast<std::int64_t>(bytes.size());
      if (drained_ >= drainSize_) state_ = State::empty;
      return;
    case State::receiving:
      break;
  }
  Result<bool> complete = in_->write(bytes.data(), bytes.size());
  if (!complete.ok()) {
    failReceiving(complete.error());
    closeChannel();
    return;
  }
  if (!*complete) return;
  std::shared_ptr<Incoming> done = std::move(in_);
  state_ = State::empty;
  // Must precede the thread start, or finish could call releaseReceived first.
  session_->received();
  // The lambda holds its own shared pointers, so finish may outlive this object. If no thread
  // starts, the chunk is discarded, released and reported here instead.
  if (Error e = startThread([s = session_, done, replies = replies_] { finish(s, done, replies); })) {
    done->discard();
    session_->releaseReceived();
    replies_.fail(done->chunkID(), codedError("IO", wrapError("finish: ", e)));
  }
}

}  // namespace zb
