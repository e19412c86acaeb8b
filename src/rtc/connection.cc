#include "rtc/connection.h"

#include <algorithm>

#include "base/crypto.h"
#include "rtc/dcep.h"

namespace zb::rtc {

namespace {

// Our SCTP port, written in every description we make.
constexpr std::uint16_t kSctpPort = 5000;
// What a message waiting for delivery costs beyond its bytes; counted so
// that a flood of empty messages is bounded too.
constexpr std::uint64_t kMessageOverhead = 64;

const char* signalingName(int s) {
  static const char* const kNames[] = {"stable", "have-local-offer", "have-remote-offer"};
  return kNames[s];
}

std::uint64_t randomSessionId() {
  std::uint64_t id = 0;
  if (randomBytes(&id, sizeof id)) id = 1;
  return id >> 2;  // SDP wants a value that fits a signed 64-bit integer
}

}  // namespace

Connection::Connection(EventLoop& loop, std::shared_ptr<const Certificate> cert)
    : loop_(loop), cert_(std::move(cert)), gathered_(std::make_shared<Signal>()), sessionId_(randomSessionId()) {}

// By the time the last reference goes, end() has run and destroyTransports()
// has released the transports on the loop thread.
Connection::~Connection() = default;

Result<std::shared_ptr<Connection>> Connection::create(EventLoop& loop, const std::vector<IceServer>& servers) {
  auto stun = resolveStunServers(servers);
  if (!stun.ok()) return stun.error();
  auto cert = Certificate::generate();
  if (!cert.ok()) return cert.error();
  std::shared_ptr<Connection> c(new Connection(loop, cert.value()));
  Error err;
  loop.call([&] {
    err = c->init(std::move(stun.value()));
    if (err) c->ice_.reset();
  });
  if (err) return err;
  return c;
}

Error Connection::init(std::vector<StunEndpoint> stun) {
  IceTransport::Callbacks cb;
  cb.onState = [this](IceTransport::State s) { onIceState(s); };
  cb.onGatheringDone = [this] { gathered_->raise(); };
  cb.onPacket = [this](const std::uint8_t* data, std::size_t len) { onIcePacket(data, len); };
  auto ice = IceTransport::create(loop_, std::move(stun), std::move(cb));
  if (!ice.ok()) return ice.error();
  ice_ = std::move(ice.value());
  return Error();
}

void Connection::onStateChange(std::function<void(PeerState)> fn) {
  std::lock_guard<std::mutex> g(handlersMu_);
  stateHandler_ = std::move(fn);
}

std::string Connection::failureReason() {
  std::lock_guard<std::mutex> g(handlersMu_);
  return failure_;
}

void Connection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  std::lock_guard<std::mutex> g(handlersMu_);
  channelHandler_ = std::move(fn);
}

// ---- Signalling ----

Error Connection::setRemoteDescription(const SessionDescription& d) {
  Error err;
  loop_.call([&] { err = applyRemote(d); });
  return err;
}

Error Connection::applyRemote(const SessionDescription& d) {
  if (state_ == PeerState::Closed) return makeError("peer connection is closed");
  if (d.type == "rollback") return makeError("rollback is not supported");
  if (d.type == "pranswer") return makeError("provisional answers are not supported");
  if (d.type != "offer" && d.type != "answer") {
    return makeError(d.type.empty() ? "session description has no type"
                                    : "unknown session description type \"" + d.type + "\"");
  }
  bool offer = d.type == "offer";
  if (offer && negotiated_) return makeError("renegotiation is not supported");
  Signaling expected = offer ? Signaling::Stable : Signaling::HaveLocalOffer;
  if (signaling_ != expected) {
    return makeError(std::string("cannot apply a remote ") + d.type + " in signalling state " +
                     signalingName(static_cast<int>(signaling_)));
  }
  auto parsed = parseDescription(d.sdp);
  if (!parsed.ok()) return parsed.error();
  if (!offer && parsed->setup == DtlsSetup::ActPass) {
    return makeError("an answer must say a=setup:active or a=setup:passive");
  }
  remote_ = std::move(parsed.value());
  if (offer) {
    signaling_ = Signaling::HaveRemoteOffer;
    ice_->setControlling(false);
    dtlsClient_ = remote_->setup != DtlsSetup::Active;
    return Error();
  }
  signaling_ = Signaling::Stable;
  negotiated_ = true;
  dtlsClient_ = remote_->setup == DtlsSetup::Passive;
  return startTransports();
}

LocalDescription Connection::describe(DtlsSetup setup) const {
  LocalDescription l;
  l.sessionId = sessionId_;
  l.iceUfrag = ice_->localUfrag();
  l.icePwd = ice_->localPwd();
  l.fingerprint = cert_->fingerprint();
  l.setup = setup;
  l.sctpPort = kSctpPort;
  l.maxMessageSize = SctpTransport::kMaxMessageSize;
  return l;
}

Result<SessionDescription> Connection::createOffer() {
  Result<SessionDescription> out = makeError("");
  loop_.call([&] {
    if (state_ == PeerState::Closed) {
      out = makeError("peer connection is closed");
    } else if (negotiated_) {
      out = makeError("renegotiation is not supported");
    } else if (signaling_ == Signaling::HaveRemoteOffer) {
      out = makeError("cannot create an offer in signalling state have-remote-offer");
    } else {
      LocalDescription l = describe(DtlsSetup::ActPass);
      l.sections = {dataSectionLine("0", false, kSctpPort)};
      createdOffer_ = l;
      out = SessionDescription{"offer", writeDescription(l)};
    }
  });
  return out;
}

Result<SessionDescription> Connection::createAnswer() {
  Result<SessionDescription> out = makeError("");
  loop_.call([&] {
    if (state_ == PeerState::Closed) {
      out = makeError("peer connection is closed");
    } else if (signaling_ != Signaling::HaveRemoteOffer) {
      out = makeError(std::string("cannot create an answer in signalling state ") +
                      signalingName(static_cast<int>(signaling_)));
    } else {
      LocalDescription l = describe(dtlsClient_ ? DtlsSetup::Active : DtlsSetup::Passive);
      l.sections = remote_->sections;
      l.dataSection = remote_->dataSection;
      l.bundled = remote_->bundled;
      l.legacySctp = remote_->legacySctp;
      createdAnswer_ = l;
      out = SessionDescription{"answer", writeDescription(l)};
    }
  });
  return out;
}

Error Connection::setLocalDescription(const SessionDescription& d) {
  Error err;
  loop_.call([&] { err = applyLocal(d); });
  return err;
}

Error Connection::applyLocal(const SessionDescription& d) {
  if (state_ == PeerState::Closed) return makeError("peer connection is closed");
  bool offer = d.type == "offer";
  if (!offer && d.type != "answer") {
    return makeError("cannot apply a local description of type \"" + d.type + "\"");
  }
  Signaling expected = offer ? Signaling::Stable : Signaling::HaveRemoteOffer;
  if (signaling_ != expected || (offer && negotiated_)) {
    return makeError(std::string("cannot apply a local ") + d.type + " in signalling state " +
                     signalingName(static_cast<int>(signaling_)));
  }
  const std::optional<LocalDescription>& created = offer ? createdOffer_ : createdAnswer_;
  if (!created || writeDescription(*created) != d.sdp) {
    return makeError("the local " + d.type + " was not created by this connection");
  }
  local_ = created;
  localType_ = d.type;
  if (offer) {
    signaling_ = Signaling::HaveLocalOffer;
    ice_->setControlling(true);
  } else {
    signaling_ = Signaling::Stable;
    negotiated_ = true;
  }
  if (Error e = ice_->gather()) return e;
  return offer ? Error() : startTransports();
}

Error Connection::startTransports() {
  if (Error e = ice_->setRemote(remote_->iceUfrag, remote_->icePwd, remote_->candidates, remote_->namedCandidates)) {
    return e;
  }
  DtlsTransport::Callbacks cb;
  cb.sendDatagram = [this](const std::uint8_t* data, std::size_t len) {
    if (ice_) ice_->send(data, len);
  };
  cb.onConnected = [this] { onDtlsConnected(); };
  cb.onData = [this](const std::uint8_t* data, std::size_t len) {
    if (sctp_) sctp_->receive(data, len);
  };
  cb.onFailed = [this](const Error& why) { fail(why); };
  cb.onClosed = [this] { end(); };
  auto dtls = DtlsTransport::create(loop_, cert_, dtlsClient_, remote_->fingerprints, std::move(cb));
  if (!dtls.ok()) return dtls.error();
  dtls_ = std::move(dtls.value());
  setState(PeerState::Connecting);
  if (iceConnected_) dtls_->start();
  return Error();
}

SessionDescription Connection::localDescription() {
  SessionDescription out;
  loop_.call([&] {
    if (!local_) return;
    LocalDescription l = *local_;
    if (ice_) {
      l.candidates = ice_->localCandidates();
      l.endOfCandidates = ice_->gatheringDone();
    }
    out = SessionDescription{localType_, writeDescription(l)};
  });
  return out;
}

Result<CandidatePair> Connection::selectedCandidatePair() {
  Result<CandidatePair> out = makeError("peer connection is closed");
  loop_.call([&] {
    if (ice_) out = ice_->selectedPair();
  });
  return out;
}

// ---- Transport events ----

void Connection::onIceState(IceTransport::State s) {
  if (state_ == PeerState::Closed || state_ == PeerState::Failed) return;
  switch (s) {
    case IceTransport::State::Checking:
      if (state_ == PeerState::New) setState(PeerState::Connecting);
      break;
    case IceTransport::State::Connected:
      iceConnected_ = true;
      if (dtls_) dtls_->start();
      if (dtlsConnected_) setState(PeerState::Connected);
      break;
    case IceTransport::State::Disconnected:
      if (!iceConnected_) break;
      iceConnected_ = false;
      if (state_ == PeerState::Connected) setState(PeerState::Disconnected);
      break;
    case IceTransport::State::Failed:
      fail(makeError("ICE failed"));
      break;
  }
}

void Connection::onIcePacket(const std::uint8_t* data, std::size_t len) {
  if (state_ == PeerState::Closed || state_ == PeerState::Failed || !dtls_) return;
  // RFC 7983: first bytes 20 to 63 are DTLS; anything else (RTP, TURN
  // channel data) has no business on a data-only connection.
  if (len > 0 && data[0] >= 20 && data[0] <= 63) dtls_->receive(data, len);
}

void Connection::onDtlsConnected() {
  if (state_ == PeerState::Closed || state_ == PeerState::Failed) return;
  dtlsConnected_ = true;
  if (iceConnected_) setState(PeerState::Connected);
  SctpTransport::Callbacks cb;
  cb.sendPacket = [this](const std::uint8_t* data, std::size_t len) {
    if (dtls_) dtls_->send(data, len);
  };
  cb.onConnected = [this](std::uint16_t outbound) { onSctpConnected(outbound); };
  cb.onClosed = [this] { end(); };
  cb.onFailed = [this](const Error& why) { fail(why); };
  cb.onMessage = [this](std::uint16_t sid, std::uint32_t ppid, std::string&& data) {
    onSctpMessage(sid, ppid, std::move(data));
  };
  cb.onResetRequested = [this](std::uint16_t sid) { onResetRequested(sid); };
  cb.onIncomingReset = [this](std::uint16_t sid) { onIncomingReset(sid); };
  cb.onOutgoingReset = [this](std::uint16_t sid) { onOutgoingReset(sid); };
  cb.onWritable = [this] {
    flushBlocked_ = false;
    flush();
  };
  auto sctp = SctpTransport::create(loop_, kSctpPort, remote_->sctpPort, std::move(cb));
  if (!sctp.ok()) {
    fail(sctp.error());
    return;
  }
  sctp_ = std::move(sctp.value());
}

void Connection::onSctpConnected(std::uint16_t outboundStreams) {
  if (state_ == PeerState::Closed || state_ == PeerState::Failed) return;
  sctpConnected_ = true;
  outboundStreams_ = outboundStreams;
  std::vector<std::shared_ptr<DataChannel>> waiting;
  waiting.swap(waiting_);
  for (const auto& ch : waiting) {
    int sid = freeStreamId();
    if (sid < 0) {
      finishChannel(ch);
    } else if (openChannel(ch, sid, dcep::encodeOpen(ch->label()))) {
      exec_.post([ch] { ch->deliverOpen(); });
    }
  }
  flush();
}

void Connection::onSctpMessage(std::uint16_t sid, std::uint32_t ppid, std::string&& data) {
  if (state_ == PeerState::Closed || state_ == PeerState::Failed) return;
  if (ppid == dcep::kPpidControl) {
    onControlMessage(sid, data);
    return;
  }
  auto it = channels_.find(sid);
  if (it == channels_.end()) return;
  bool empty = ppid == dcep::kPpidTextEmpty || ppid == dcep::kPpidBinaryEmpty;
  if (!empty && ppid != dcep::kPpidText && ppid != dcep::kPpidBinary) return;
  if (empty) data.clear();
  bool text = ppid == dcep::kPpidText || ppid == dcep::kPpidTextEmpty;
  std::uint64_t cost = data.size() + kMessageOverhead;
  if (undelivered_.fetch_add(cost) + cost > kPauseAt && !readPaused_.exchange(true)) {
    sctp_->setReadPaused(true);
  }
  // The executor is woken once for the messages of this round of the loop.
  bool wake = exec_.postDeferred([self = shared_from_this(), ch = it->second, text, cost, data = std::move(data)] {
    ch->deliverMessage(text, data);
    self->delivered(cost);
  });
  if (wake) loop_.post([self = shared_from_this()] { self->exec_.wake(); });
}

void Connection::delivered(std::uint64_t cost) {
  std::uint64_t left = undelivered_.fetch_sub(cost) - cost;
  if (left > kResumeAt || !readPaused_.load()) return;
  loop_.post([self = shared_from_this()] {
    if (self->undelivered_.load() > kResumeAt || !self->readPaused_.exchange(false)) return;
    if (self->sctp_) self->sctp_->setReadPaused(false);
  });
}

void Connection::onControlMessage(std::uint16_t sid, const std::string& data) {
  // DATA_CHANNEL_ACK needs no action: our channels open without waiting
  // for it, which ordered delivery makes safe.
  std::optional<std::string> label = dcep::decodeOpenLabel(data);
  if (!label) return;
  auto it = channels_.find(sid);
  if (it != channels_.end()) {
    // A peer opens a stream again only once it has reset its own direction
    // there, and some (aiortc) do not wait for our reset to finish. The old
    // channel is over; an OPEN on a channel still live is a duplicate.
    std::shared_ptr<DataChannel> old = it->second;
    bool live;
    {
      std::lock_guard<std::mutex> g(old->mu_);
      live = old->state_ == DataChannel::State::Open;
    }
    if (live && !old->peerReset_) return;
    finishChannel(old);
  }
  std::shared_ptr<DataChannel> ch(new DataChannel(std::move(*label), weak_from_this()));
  if (!openChannel(ch, sid, dcep::encodeAck())) return;
  exec_.post([self = shared_from_this(), ch] {
    std::function<void(std::shared_ptr<DataChannel>)> fn;
    {
      std::lock_guard<std::mutex> g(self->handlersMu_);
      fn = self->channelHandler_;
    }
    if (fn) fn(ch);
    ch->deliverOpen();
  });
  flush();
}

void Connection::onResetRequested(std::uint16_t sid) {
  auto it = channels_.find(sid);
  if (it != channels_.end()) closeAfterPeer(it->second);
}

void Connection::onIncomingReset(std::uint16_t sid) {
  auto it = channels_.find(sid);
  if (it == channels_.end()) return;
  std::shared_ptr<DataChannel> ch = it->second;
  ch->peerReset_ = true;
  if (ch->resetDone_) {
    finishChannel(ch);
    return;
  }
  closeAfterPeer(ch);
}

void Connection::closeAfterPeer(const std::shared_ptr<DataChannel>& ch) {
  {
    // Our direction closes too, after what is already queued. An ACK not
    // sent yet has lost its point, and aiortc takes an ACK for a channel it
    // has already dropped as fatal to the whole connection.
    std::lock_guard<std::mutex> g(ch->mu_);
    if (!ch->queue_.empty() && ch->queue_.front().ppid == dcep::kPpidControl) ch->queue_.pop_front();
    if (ch->state_ == DataChannel::State::Open) ch->state_ = DataChannel::State::Closing;
  }
  flush();
}

void Connection::onOutgoingReset(std::uint16_t sid) {
  auto it = resetting_.find(sid);
  if (it == resetting_.end()) return;
  std::shared_ptr<DataChannel> ch = std::move(it->second);
  resetting_.erase(it);
  ch->resetDone_ = true;
  if (ch->peerReset_) finishChannel(ch);
  // A channel the peer opened on this stream meanwhile may send now: its
  // ACK must leave before we answer anything else the peer sent.
  flush();
}

// ---- Channels ----

bool Connection::openChannel(const std::shared_ptr<DataChannel>& ch, int sid, std::string firstMessage) {
  {
    std::lock_guard<std::mutex> g(ch->mu_);
    if (ch->state_ != DataChannel::State::Connecting) return false;  // closed before it opened
    ch->state_ = DataChannel::State::Open;
    ch->maxMessageSize_ = remote_->maxMessageSize;
    ch->queue_.push_front(DataChannel::Outgoing{dcep::kPpidControl, std::move(firstMessage), 0});
  }
  ch->sid_ = sid;
  channels_[static_cast<std::uint16_t>(sid)] = ch;
  return true;
}

int Connection::freeStreamId() const {
  // RFC 8832: the DTLS client takes even stream ids, the server odd ones,
  // so the two sides never pick the same one.
  for (int sid = dtlsClient_ ? 0 : 1; sid < outboundStreams_; sid += 2) {
    auto s = static_cast<std::uint16_t>(sid);
    if (channels_.count(s) == 0 && resetting_.count(s) == 0) return sid;
  }
  return -1;
}

Result<std::shared_ptr<DataChannel>> Connection::createDataChannel(const std::string& label) {
  Result<std::shared_ptr<DataChannel>> out = makeError("");
  loop_.call([&] {
    if (state_ == PeerState::Closed || state_ == PeerState::Failed) {
      out = makeError(std::string("peer connection is ") + stateName(state_));
      return;
    }
    if (label.size() > 65535) {
      out = makeError("data channel label is too long");
      return;
    }
    std::shared_ptr<DataChannel> ch(new DataChannel(label, weak_from_this()));
    if (!sctpConnected_) {
      waiting_.push_back(ch);
    } else {
      int sid = freeStreamId();
      if (sid < 0) {
        out = makeError("no free SCTP stream for another data channel");
        return;
      }
      openChannel(ch, sid, dcep::encodeOpen(label));
      exec_.post([ch] { ch->deliverOpen(); });
      flush();
    }
    out = ch;
  });
  return out;
}

void Connection::scheduleFlush() {
  if (flushPosted_.exchange(true)) return;
  loop_.post([self = shared_from_this()] {
    self->flushPosted_ = false;
    self->flush();
  });
}

void Connection::flush() {
  if (!sctp_ || !sctpConnected_ || state_ == PeerState::Closed || state_ == PeerState::Failed) return;
  // One message per channel per round, so that a busy channel does not
  // starve the others. A round cut short by a full buffer resumes after
  // the channel served last: room often comes back a message at a time,
  // and rounds that always began at the first channel would give it all.
  bool progress = true;
  while (progress && !flushBlocked_) {
    progress = false;
    auto start = channels_.upper_bound(lastFlushed_);
    for (std::size_t i = 0; i < channels_.size() && !flushBlocked_; ++i, ++start) {
      if (start == channels_.end()) start = channels_.begin();
      if (flushOne(start->second)) {
        progress = true;
        lastFlushed_ = start->first;
      }
    }
  }
}

bool Connection::flushOne(const std::shared_ptr<DataChannel>& ch) {
  auto sid = static_cast<std::uint16_t>(ch->sid_);
  // usrsctp refuses data on a stream whose reset is under way; a channel
  // the peer opened there meanwhile waits for the reset to finish, so its
  // ACK follows the reset rather than stalling every other channel.
  if (resetting_.count(sid) > 0) return false;
  const DataChannel::Outgoing* msg = nullptr;
  bool reset = false;
  {
    std::lock_guard<std::mutex> g(ch->mu_);
    if (!ch->queue_.empty()) {
      // Senders only append, and only this thread pops, so the element
      // stays put while the lock is released.
      msg = &ch->queue_.front();
    } else if (ch->state_ == DataChannel::State::Closing && !ch->resetSent_) {
      ch->resetSent_ = true;
      reset = true;
    }
  }
  if (reset) {
    resetting_[sid] = ch;
    sctp_->resetStream(sid);
  }
  if (msg == nullptr) return false;
  auto r = sctp_->send(sid, msg->ppid, msg->data.data(), msg->data.size());
  if (r == SctpTransport::SendResult::Full) {
    flushBlocked_ = true;
    return false;
  }
  // A message the association refused outright (it is going away) is
  // dropped like one that was sent.
  bool low = false;
  {
    std::lock_guard<std::mutex> g(ch->mu_);
    std::uint64_t before = ch->buffered_;
    ch->buffered_ -= msg->counted;
    low = before > ch->lowThreshold_ && ch->buffered_ <= ch->lowThreshold_;
    ch->queue_.pop_front();
  }
  if (low) exec_.post([ch] { ch->deliverBufferedAmountLow(); });
  return true;
}

void Connection::closeChannel(std::shared_ptr<DataChannel> ch) {
  {
    std::lock_guard<std::mutex> g(ch->mu_);
    if (ch->state_ == DataChannel::State::Closing || ch->state_ == DataChannel::State::Closed) return;
    ch->state_ = DataChannel::State::Closing;  // refuses sends from now on
  }
  loop_.post([self = shared_from_this(), ch] {
    if (ch->sid_ < 0) {
      // Never opened: nothing to tell the peer.
      auto& w = self->waiting_;
      w.erase(std::remove(w.begin(), w.end(), ch), w.end());
      self->finishChannel(ch);
      return;
    }
    self->flush();
  });
}

void Connection::finishChannel(const std::shared_ptr<DataChannel>& ch) {
  if (ch->sid_ >= 0) {
    auto it = channels_.find(static_cast<std::uint16_t>(ch->sid_));
    if (it != channels_.end() && it->second == ch) channels_.erase(it);
  }
  {
    std::lock_guard<std::mutex> g(ch->mu_);
    if (ch->state_ == DataChannel::State::Closed) return;
    ch->state_ = DataChannel::State::Closed;
    ch->queue_.clear();
  }
  exec_.post([ch] { ch->deliverClose(); });
}

void Connection::closeAllChannels() {
  std::vector<std::shared_ptr<DataChannel>> all;
  all.swap(waiting_);
  for (auto& [sid, ch] : channels_) all.push_back(ch);
  channels_.clear();
  resetting_.clear();
  for (const auto& ch : all) finishChannel(ch);
}

// ---- Ending ----

void Connection::setState(PeerState s) {
  if (state_ == s || state_ == PeerState::Closed) return;
  if (state_ == PeerState::Failed && s != PeerState::Closed) return;
  state_ = s;
  exec_.post([self = shared_from_this(), s] {
    std::function<void(PeerState)> fn;
    {
      std::lock_guard<std::mutex> g(self->handlersMu_);
      fn = self->stateHandler_;
    }
    if (fn) fn(s);
  });
}

void Connection::fail(const Error& why) {
  if (state_ == PeerState::Closed || state_ == PeerState::Failed) return;
  {
    std::lock_guard<std::mutex> g(handlersMu_);
    failure_ = why.text();
  }
  // The state first: whoever watches it learns why the channels close
  // before their close callbacks run.
  setState(PeerState::Failed);
  closeAllChannels();
  loop_.post([self = shared_from_this()] { self->destroyTransports(); });
}

void Connection::close() {
  loop_.call([&] { end(); });
}

void Connection::end() {
  if (state_ == PeerState::Closed) return;
  setState(PeerState::Closed);
  closeAllChannels();
  // Nobody need wait for a gathering that will not finish now.
  gathered_->raise();
  // The state callback above is the last: drop the handlers, which may hold
  // references that would otherwise keep this connection alive.
  exec_.post([self = shared_from_this()] {
    // Declared before the guard, so they are destroyed after it unlocks.
    std::function<void(PeerState)> stateFn;
    std::function<void(std::shared_ptr<DataChannel>)> channelFn;
    std::lock_guard<std::mutex> g(self->handlersMu_);
    stateFn.swap(self->stateHandler_);
    channelFn.swap(self->channelHandler_);
  });
  exec_.finish();
  loop_.post([self = shared_from_this()] { self->destroyTransports(); });
}

void Connection::destroyTransports() {
  sctp_.reset();  // aborts the association; the ABORT still goes out through DTLS
  if (dtls_) dtls_->close();  // close_notify
  dtls_.reset();
  ice_.reset();
}

}  // namespace zb::rtc
