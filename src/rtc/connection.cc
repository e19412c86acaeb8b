/*
 * Runs a peer connection as a stack driven by the network loop: ICE packets rise through DTLS and
 * SCTP to the data channels, and sends go down the same way. Once both descriptions are applied,
 * DTLS is created and waits for ICE; its handshake creates SCTP, whose association starts the
 * channel table. Public calls that touch signalling, transports or state hop onto the loop, user
 * callbacks are queued on exec_, and handlersMu_ guards the handlers and the failure text. Failing
 * or closing queues the teardown on the loop.
 */
#include "rtc/connection.h"

#include "base/crypto.h"
#include "rtc/dcep.h"

namespace zb::rtc {

namespace {

// Our SCTP port, written in every description we make.
constexpr std::uint16_t kSctpPort = 5000;
// What a message waiting for delivery costs beyond its bytes; counted so
// that a flood of empty messages is bounded too.
constexpr std::uint64_t kMessageOverhead = 64;

std::uint64_t randomSessionId() {
  std::uint64_t id = 0;
  if (randomBytes(&id, sizeof id)) id = 1;
  return id >> 2;  // SDP wants a value that fits a signed 64-bit integer
}

}  // namespace

Connection::Connection(EventLoop& loop, std::shared_ptr<const Certificate> cert)
    : loop_(loop),
      cert_(std::move(cert)),
      gathered_(std::make_shared<Signal>()),
      sessionId_(randomSessionId()),
      channels_(exec_, ChannelTable::Callbacks{
                           [this](std::string label) { return newChannel(std::move(label)); },
                           [this](const std::shared_ptr<DataChannel>& ch) { announce(ch); },
                       }) {}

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
  MutexLock g(handlersMu_);
  stateHandler_ = std::move(fn);
}

std::string Connection::failureReason() {
  MutexLock g(handlersMu_);
  return failure_;
}

void Connection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  MutexLock g(handlersMu_);
  channelHandler_ = std::move(fn);
}

// ---- Signalling ----

Error Connection::setRemoteDescription(const SessionDescription& d) {
  Error err;
  loop_.call([&] { err = applyRemote(d); });
  return err;
}

Error Connection::ended() const {
  if (state_ == PeerState::Closed) return makeError("peer connection is closed");
  if (state_ == PeerState::Failed) return makeError("peer connection has failed");
  return Error();
}

// An offer from the peer makes us the controlled ICE side and starts nothing yet: the transports
// wait for our answer in applyLocal(). An answer completes the exchange, so they start now.
Error Connection::applyRemote(const SessionDescription& d) {
  if (Error e = ended()) return e;
  Result<Signaling::Kind> applied = signaling_.applyRemote(d);
  if (!applied.ok()) return applied.error();
  if (*applied == Signaling::Kind::Offer) {
    ice_->setControlling(false);
    return Error();
  }
  return startTransports();
}

// Uses ice_ unchecked: createOffer() and createAnswer() have passed ended() by then, and the
// transport is released only in a task posted after the state turned Failed or Closed.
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
  Result<SessionDescription> out = makeError("peer connection is closed");
  loop_.call([&] {
    if (Error e = ended()) {
      out = e;
    } else {
      out = signaling_.createOffer([this](DtlsSetup s) { return describe(s); });
    }
  });
  return out;
}

Result<SessionDescription> Connection::createAnswer() {
  Result<SessionDescription> out = makeError("peer connection is closed");
  loop_.call([&] {
    if (Error e = ended()) {
      out = e;
    } else {
      out = signaling_.createAnswer([this](DtlsSetup s) { return describe(s); });
    }
  });
  return out;
}

Error Connection::setLocalDescription(const SessionDescription& d) {
  Error err;
  loop_.call([&] { err = applyLocal(d); });
  return err;
}

// Our offer makes us the controlling ICE side, our answer completes the exchange. Both start
// gathering, and if that fails no DTLS transport is created.
Error Connection::applyLocal(const SessionDescription& d) {
  if (Error e = ended()) return e;
  Result<Signaling::Kind> applied = signaling_.applyLocal(d);
  if (!applied.ok()) return applied.error();
  bool offer = *applied == Signaling::Kind::Offer;
  if (offer) ice_->setControlling(true);
  if (Error e = ice_->gather()) return e;
  return offer ? Error() : startTransports();
}

// Runs when the second of the two descriptions is in, so the remote one is set. DTLS is created
// here but starts only over a connected path: at once if ICE has connected already, otherwise from
// onIceState().
Error Connection::startTransports() {
  const RemoteDescription& remote = *signaling_.remote();
  if (Error e = ice_->setRemote(remote.iceUfrag, remote.icePwd, remote.candidates, remote.namedCandidates)) {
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
  auto dtls = DtlsTransport::create(loop_, cert_, signaling_.dtlsClient(), remote.fingerprints, std::move(cb));
  if (!dtls.ok()) return dtls.error();
  dtls_ = std::move(dtls.value());
  setState(PeerState::Connecting);
  if (iceConnected_) dtls_->start();
  return Error();
}

// Candidates are added at each call, so the text can grow while gathering goes on. The result is
// empty until a local description has been applied.
SessionDescription Connection::localDescription() {
  SessionDescription out;
  loop_.call([&] {
    if (!signaling_.local()) return;
    LocalDescription l = *signaling_.local();
    if (ice_) {
      l.candidates = ice_->localCandidates();
      l.endOfCandidates = ice_->gatheringDone();
    }
    out = SessionDescription{signaling_.localType(), writeDescription(l)};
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
      // PeerState::Connected needs both ICE and DTLS. On the first connection DTLS has yet to
      // finish, so onDtlsConnected() reports it; after a drop dtlsConnected_ is still true, and
      // the state goes from Disconnected to Connected right here.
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
  cb.onResetRequested = [this](std::uint16_t sid) { channels_.onResetRequested(sid); };
  cb.onIncomingReset = [this](std::uint16_t sid) { channels_.onIncomingReset(sid); };
  cb.onEveryIncomingReset = [this] { channels_.onEveryIncomingReset(); };
  cb.onOutgoingReset = [this](std::uint16_t sid) { channels_.onOutgoingReset(sid); };
  cb.onWritable = [this] { channels_.onWritable(); };
  auto sctp = SctpTransport::create(loop_, kSctpPort, signaling_.remote()->sctpPort, std::move(cb));
  if (!sctp.ok()) {
    fail(sctp.error());
    return;
  }
  sctp_ = std::move(sctp.value());
}

void Connection::onSctpConnected(std::uint16_t outboundStreams) {
  if (state_ == PeerState::Closed || state_ == PeerState::Failed) return;
  channels_.start(*sctp_, outboundStreams, signaling_.dtlsClient(), signaling_.remote()->maxMessageSize);
}

void Connection::onSctpMessage(std::uint16_t sid, std::uint32_t ppid, std::string&& data) {
  if (state_ == PeerState::Closed || state_ == PeerState::Failed) return;
  if (ppid == dcep::kPpidControl) {
    channels_.onControlMessage(sid, data);
    return;
  }
  std::shared_ptr<DataChannel> ch = channels_.find(sid);
  if (!ch) return;
  bool empty = ppid == dcep::kPpidTextEmpty || ppid == dcep::kPpidBinaryEmpty;
  if (!empty && ppid != dcep::kPpidText && ppid != dcep::kPpidBinary) return;
  // SCTP cannot carry a zero-length message, so an empty one travels as a filler byte under its
  // own ppid; the filler is removed here.
  if (empty) data.clear();
  bool text = ppid == dcep::kPpidText || ppid == dcep::kPpidTextEmpty;
  std::uint64_t cost = data.size() + kMessageOverhead;
  // fetch_add() returns the total before this message, hence the second cost: with 1000 waiting, a
  // 100-byte message costs 164 and makes 1164. exchange() lets only the first crossing pause
  // reading. The flag goes up before the message is queued, so a later delivery is sure to see it
  // and can resume.
  if (undelivered_.fetch_add(cost) + cost > kPauseAt && !readPaused_.exchange(true)) {
    sctp_->setReadPaused(true);
  }
  // The executor is woken once for the messages of this round of the loop.
  bool wake = exec_.postDeferred(
      [self = shared_from_this(), ch = std::move(ch), text, cost, data = std::move(data)] {
        ch->deliverMessage(text, data);
        self->delivered(cost);
      });
  if (wake) loop_.post([self = shared_from_this()] { self->exec_.wake(); });
}

// Runs on the executor after a message's callback. The resume is posted to the loop, where the
// total is checked again because more may have arrived meanwhile. Several deliveries can post this
// before the first task runs; exchange(false) lets one of them resume.
void Connection::delivered(std::uint64_t cost) {
  std::uint64_t left = undelivered_.fetch_sub(cost) - cost;
  if (left > kResumeAt || !readPaused_.load()) return;
  loop_.post([self = shared_from_this()] {
    if (self->undelivered_.load() > kResumeAt || !self->readPaused_.exchange(false)) return;
    if (self->sctp_) self->sctp_->setReadPaused(false);
  });
}

// ---- Channels ----

Result<std::shared_ptr<DataChannel>> Connection::createDataChannel(const std::string& label) {
  Result<std::shared_ptr<DataChannel>> out = makeError("");
  loop_.call([&] {
    if (state_ == PeerState::Closed || state_ == PeerState::Failed) {
      out = makeError(std::string("peer connection is ") + stateName(state_));
      return;
    }
    // DCEP gives the label length a 16-bit field, so 65535 bytes is the most an OPEN can carry.
    if (label.size() > 65535) {
      out = makeError("data channel label is too long");
      return;
    }
    std::shared_ptr<DataChannel> ch = newChannel(label);
    if (Error e = channels_.add(ch)) {
      out = e;
      return;
    }
    out = ch;
  });
  return out;
}

// The channel gets a weak reference, because the connection owns its channels through the table
// and a strong one back would keep both alive.
std::shared_ptr<DataChannel> Connection::newChannel(std::string label) {
  return std::shared_ptr<DataChannel>(new DataChannel(std::move(label), weak_from_this()));
}

// Handler and open callback share one task, in this order, so the handler can set the channel's
// own callbacks before the channel reports that it is open.
void Connection::announce(const std::shared_ptr<DataChannel>& ch) {
  exec_.post([self = shared_from_this(), ch] {
    std::function<void(std::shared_ptr<DataChannel>)> fn;
    {
      MutexLock g(self->handlersMu_);
      // Copied so that it is called without the lock: a handler may then call onDataChannel() or
      // failureReason(), which take the same mutex.
      fn = self->channelHandler_;
    }
    if (fn) fn(ch);
    ch->deliverOpen();
  });
}

void Connection::scheduleFlush() {
  // Many sends share one posted flush. The flag is cleared before flushing, so a message queued
  // while flush() is running posts another one; cleared afterwards, it could leave that message
  // waiting until some other event flushed.
  if (flushPosted_.exchange(true)) return;
  loop_.post([self = shared_from_this()] {
    self->flushPosted_ = false;
    self->channels_.flush();
  });
}

void Connection::closeChannel(std::shared_ptr<DataChannel> ch) {
  loop_.post([self = shared_from_this(), ch = std::move(ch)] { self->channels_.close(ch); });
}

// ---- Ending ----

void Connection::setState(PeerState s) {
  // Closed is final, and Failed gives way only to Closed, so a late transport event cannot revive
  // a connection: Failed then Connected is ignored, Failed then Closed is reported.
  if (state_ == s || state_ == PeerState::Closed) return;
  if (state_ == PeerState::Failed && s != PeerState::Closed) return;
  state_ = s;
  exec_.post([self = shared_from_this(), s] {
    std::function<void(PeerState)> fn;
    {
      MutexLock g(self->handlersMu_);
      fn = self->stateHandler_;
    }
    if (fn) fn(s);
  });
}

// Keeps the first reason, since later calls return at once. The text is stored before the state is
// announced, so a state handler can already read it through failureReason().
void Connection::fail(const Error& why) {
  if (state_ == PeerState::Closed || state_ == PeerState::Failed) return;
  {
    MutexLock g(handlersMu_);
    failure_ = why.text();
  }
  // The state first: whoever watches it learns why the channels close
  // before their close callbacks run.
  setState(PeerState::Failed);
  channels_.closeAll();
  // Posted, because fail() can be running inside a callback of the very transport that is to be
  // destroyed.
  loop_.post([self = shared_from_this()] { self->destroyTransports(); });
}

void Connection::close() {
  loop_.call([&] { end(); });
}

// Reached from close() or when DTLS or SCTP reports its end; the first call does the work. The
// order on exec_ matters: the state change, the channels' close callbacks, the dropping of the
// handlers, and finish() after them all.
void Connection::end() {
  if (state_ == PeerState::Closed) return;
  setState(PeerState::Closed);
  channels_.closeAll();
  // Nobody need wait for a gathering that will not finish now.
  gathered_->raise();
  // The state callback above is the last: drop the handlers, which may hold
  // references that would otherwise keep this connection alive.
  exec_.post([self = shared_from_this()] {
    // Declared before the lock, so they are destroyed after it unlocks.
    std::function<void(PeerState)> stateFn;
    std::function<void(std::shared_ptr<DataChannel>)> channelFn;
    MutexLock g(self->handlersMu_);
    stateFn.swap(self->stateHandler_);
    channelFn.swap(self->channelHandler_);
  });
  exec_.finish();
  loop_.post([self = shared_from_this()] { self->destroyTransports(); });
}

// The channel table has let go of the SCTP transport by now: closeAll() ran
// before this was posted.
void Connection::destroyTransports() {
  // Taken down from the top, because each layer's farewell travels through the one below. When
  // end() follows fail() this runs twice, and the second run finds the pointers empty.
  sctp_.reset();  // aborts the association; the ABORT still goes out through DTLS
  if (dtls_) dtls_->close();  // close_notify
  dtls_.reset();
  ice_.reset();
}

}  // namespace zb::rtc
