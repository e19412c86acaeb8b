#include "rtc/channel_table.h"

#include <algorithm>
#include <optional>

#include "rtc/dcep.h"

namespace zb::rtc {

ChannelTable::ChannelTable(SerialExecutor& exec, Callbacks callbacks) : exec_(exec), cb_(std::move(callbacks)) {}

void ChannelTable::start(SctpTransport& sctp, std::uint16_t outboundStreams, bool dtlsClient,
                         std::uint64_t maxMessageSize) {
  sctp_ = &sctp;
  outboundStreams_ = outboundStreams;
  dtlsClient_ = dtlsClient;
  maxMessageSize_ = maxMessageSize;
  std::vector<std::shared_ptr<DataChannel>> waiting;
  waiting.swap(waiting_);
  for (const auto& ch : waiting) {
    int sid = freeStreamId();
    if (sid < 0) {
      finish(ch);
    } else if (open(ch, sid, dcep::encodeOpen(ch->label()))) {
      exec_.post([ch] { ch->deliverOpen(); });
    }
  }
  flush();
}

Error ChannelTable::add(const std::shared_ptr<DataChannel>& ch) {
  if (sctp_ == nullptr) {
    waiting_.push_back(ch);
    return Error();
  }
  int sid = freeStreamId();
  if (sid < 0) return makeError("no free SCTP stream for another data channel");
  open(ch, sid, dcep::encodeOpen(ch->label()));
  exec_.post([ch] { ch->deliverOpen(); });
  flush();
  return Error();
}

std::shared_ptr<DataChannel> ChannelTable::find(std::uint16_t sid) const {
  auto it = channels_.find(sid);
  return it == channels_.end() ? nullptr : it->second;
}

bool ChannelTable::open(const std::shared_ptr<DataChannel>& ch, int sid, std::string dcepMessage) {
  if (!ch->open(sid, maxMessageSize_, std::move(dcepMessage))) return false;  // closed before it opened
  channels_[static_cast<std::uint16_t>(sid)] = ch;
  return true;
}

int ChannelTable::freeStreamId() const {
  for (int sid = dtlsClient_ ? 0 : 1; sid < outboundStreams_; sid += 2) {
    auto s = static_cast<std::uint16_t>(sid);
    if (channels_.count(s) == 0 && resetting_.count(s) == 0) return sid;
  }
  return -1;
}

void ChannelTable::onControlMessage(std::uint16_t sid, const std::string& data) {
  // A DATA_CHANNEL_ACK needs nothing: our channels are open already.
  std::optional<std::string> label = dcep::decodeOpenLabel(data);
  if (!label) return;
  if (std::shared_ptr<DataChannel> old = find(sid)) {
    // A peer opens a stream again only once it has reset its own direction
    // there, and some (aiortc) do not wait for our reset to finish. The old
    // channel is over; an OPEN on a channel still live is a duplicate.
    if (old->live()) return;
    finish(old);
  }
  std::shared_ptr<DataChannel> ch = cb_.newChannel(std::move(*label));
  if (!open(ch, sid, dcep::encodeAck())) return;
  cb_.onPeerChannel(ch);
  flush();
}

void ChannelTable::onResetRequested(std::uint16_t sid) {
  if (std::shared_ptr<DataChannel> ch = find(sid)) closeAfterPeer(ch);
}

void ChannelTable::onIncomingReset(std::uint16_t sid) {
  std::shared_ptr<DataChannel> ch = find(sid);
  if (!ch) return;
  if (ch->incomingResetDone()) {
    finish(ch);
    return;
  }
  closeAfterPeer(ch);
}

void ChannelTable::onEveryIncomingReset() {
  std::vector<std::uint16_t> sids;
  for (const auto& [sid, ch] : channels_) sids.push_back(sid);
  for (std::uint16_t sid : sids) onIncomingReset(sid);
}

void ChannelTable::closeAfterPeer(const std::shared_ptr<DataChannel>& ch) {
  ch->closeAfterPeer();
  flush();
}

void ChannelTable::onOutgoingReset(std::uint16_t sid) {
  auto it = resetting_.find(sid);
  if (it == resetting_.end()) return;
  std::shared_ptr<DataChannel> ch = std::move(it->second);
  resetting_.erase(it);
  if (ch->outgoingResetDone()) finish(ch);
  // A channel the peer opened on this stream meanwhile may send now: its
  // ACK must leave before we answer anything else the peer sent.
  flush();
}

void ChannelTable::onWritable() {
  blocked_ = false;
  flush();
}

void ChannelTable::close(const std::shared_ptr<DataChannel>& ch) {
  if (ch->stream() < 0) {
    // Never opened: nothing to tell the peer.
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), ch), waiting_.end());
    finish(ch);
    return;
  }
  flush();
}

void ChannelTable::flush() {
  if (sctp_ == nullptr) return;
  bool progress = true;
  while (progress && !blocked_) {
    progress = false;
    auto at = channels_.upper_bound(lastFlushed_);
    for (std::size_t i = 0; i < channels_.size() && !blocked_; ++i, ++at) {
      if (at == channels_.end()) at = channels_.begin();
      if (flushOne(at->first, at->second)) {
        progress = true;
        lastFlushed_ = at->first;
      }
    }
  }
}

bool ChannelTable::flushOne(std::uint16_t sid, const std::shared_ptr<DataChannel>& ch) {
  // A channel the peer opened on a stream whose reset is still under way
  // waits for it, so its ACK follows the reset rather than stalling every
  // other channel.
  if (resetting_.count(sid) > 0) return false;
  DataChannel::Next next = ch->next();
  if (next.reset) {
    resetting_[sid] = ch;
    sctp_->resetStream(sid);
  }
  if (next.message == nullptr) return false;
  const DataChannel::Outgoing& msg = *next.message;
  if (sctp_->send(sid, msg.ppid, msg.data.data(), msg.data.size()) == SctpTransport::SendResult::Full) {
    blocked_ = true;
    return false;
  }
  // A message the association refused outright (it is going away) is
  // dropped like one that was sent.
  if (ch->sent()) exec_.post([ch] { ch->deliverBufferedAmountLow(); });
  return true;
}

void ChannelTable::finish(const std::shared_ptr<DataChannel>& ch) {
  if (ch->stream() >= 0) {
    auto it = channels_.find(static_cast<std::uint16_t>(ch->stream()));
    if (it != channels_.end() && it->second == ch) channels_.erase(it);
  }
  if (ch->finish()) exec_.post([ch] { ch->deliverClose(); });
}

void ChannelTable::closeAll() {
  sctp_ = nullptr;
  std::vector<std::shared_ptr<DataChannel>> all;
  all.swap(waiting_);
  for (auto& [sid, ch] : channels_) all.push_back(ch);
  channels_.clear();
  resetting_.clear();
  for (const auto& ch : all) finish(ch);
}

}  // namespace zb::rtc
