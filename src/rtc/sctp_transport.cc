#include "rtc/sctp_transport.h"

#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "rtc/crc32c.h"
#include "rtc/sctp_packet.h"

namespace zb::rtc {

namespace {

using Clock = std::chrono::steady_clock;
using sctp::kChecksumAt;
using sctp::kCommonHeader;

// usrsctp's timers need a tick; 10 ms is the granularity its own timer
// thread would use.
constexpr auto kTick = std::chrono::milliseconds(10);
// After the last association goes, usrsctp still frees endpoints on timers.
constexpr auto kIdleTicking = std::chrono::seconds(10);

// Path MTU for SCTP packets, fixed rather than discovered. Every datagram
// must fit the IPv6 minimum MTU: 1280 - 40 (IPv6) - 8 (UDP) leaves 1232;
// a DTLS record adds up to 37 bytes, and usrsctp's packets come out 12
// bytes larger than this figure (measured: it leaves out its common
// header).
constexpr std::uint32_t kPathMtu = 1232 - 37 - 12;
constexpr std::size_t kReadChunk = 64 * 1024;
// When an answer to the peer's reset request goes out again, counted from
// its first sending and then from the repeat before.
constexpr std::chrono::milliseconds kRepeatAfter[] = {std::chrono::milliseconds(200), std::chrono::seconds(1)};
// Packets sent at most in reply to one SACK. usrsctp's default of 4 also
// caps the congestion window at what is in flight plus 4 packets whenever
// a SACK arrives; a peer that acknowledges many packets at once (a lost
// SACK, a peer that delays its SACKs) would then shrink our window with
// every SACK.
constexpr std::uint32_t kMaxBurst = 32;

// DATA chunks an association keeps queued at most: on the sending side sent
// and unacknowledged ones included, on the receiving side those waiting
// behind a hole. usrsctp's default of 512 capped what a link's sender had
// in flight at 526 packets (512 and one 16 KiB message; 620 KB), whatever
// the buffers: 6 MB/s at 100 ms round trip. Our buffers hold about 1800
// full packets each; twice that leaves room for the short chunks at the
// ends of messages. The buffers, in bytes, stay the bound on memory.
constexpr std::uint32_t kMaxChunksOnQueue = 4096;

// Packets a new association may send before its first SACK. usrsctp's
// default of 3 (RFC 4960) makes a transfer over a long path spend its first
// round trips in slow start; 10 is what TCP stacks start with today (RFC
// 6928).
constexpr std::uint32_t kInitialWindowPackets = 10;

// The least time before a chunk no SACK has covered is sent again. A
// message that goes alone (a chunk's answer, a link's request) and is lost
// has no later packet to reveal the loss, so only this timer sends it
// again; usrsctp's floor of 1 s (RFC 4960) stalled a request that long for
// each such loss. The floor must stay above a round trip plus the time a
// peer may hold back its SACK for a lone packet (200 ms in usrsctp and in
// browsers), or lone messages would go twice for nothing: 400 ms covers
// round trips up to 200 ms. Beyond that such a message may go twice, one
// small packet more.
constexpr std::uint32_t kRetransmissionTimeoutFloorMs = 400;

// usrsctp has two ways of taking a SACK. The quick one, for a SACK without
// gaps while no chunk has a partial-reliability policy, never restarts the
// retransmission timer as the cumulative ack advances: armed by the first
// chunk of a transfer, the timer fires one RTO (at least 1 s) later however
// well the SACKs flow, takes every chunk older than a smoothed round trip
// for lost and cuts the congestion window to one packet; doubled, it fires
// again 2 s later. On a steady path the oldest chunk in flight is about a
// round trip old, so some chunk nearly always qualifies. Traced on a link
// at 50 ms one way under 80 Mbit/s: a timeout every 2 s with not one chunk
// lost or sent again, and 2.8 MB/s instead of 6.5, in 3 runs of 14. The
// full way restarts the timer whenever the cumulative ack moves, as RFC
// 9260 6.3.2 asks, and usrsctp takes it whenever a chunk in flight has a
// policy. So every message gets the policy "give up after so many
// retransmissions" with a number no chunk reaches (usrsctp counts a
// chunk's sendings in 16 bits, and the association fails after 10
// timeouts in a row long before): on the wire nothing changes, the policy
// being the sender's alone, and every message stays reliable. usrsctp
// keeps the number in a timeval's tv_sec, a 32-bit long on Windows:
// 0xffffffff there reads -1, and every chunk sent again was given up at
// once (a link lost its data); the largest positive 32-bit value holds on
// both.
constexpr std::uint32_t kUnreachableRetransmissions = 0x7fffffff;

// Fills in the checksum of a packet we made or changed.
void setChecksum(std::vector<std::uint8_t>& packet, bool hardware) {
  std::fill(packet.begin() + kChecksumAt, packet.begin() + kChecksumAt + 4, 0);
  std::uint32_t sum = hardware ? crc32c(packet.data(), packet.size()) : usrsctp_crc32c(packet.data(), packet.size());
  std::memcpy(packet.data() + kChecksumAt, &sum, sizeof sum);
}

}  // namespace

// The live transports by AF_CONN address. usrsctp may call the output
// function for an association that is already gone (a timer firing during
// teardown), so it receives a number, not a pointer, and looks it up here.
// Loop thread only, like every usrsctp call.
struct SctpRegistry {
  std::unordered_map<std::uintptr_t, SctpTransport*> live;
  std::uintptr_t nextId = 1;
  bool checksumOffloaded = false;  // we fill in the checksums (see crc32c.h)
  std::unique_ptr<EventLoop::Timer> ticker;
  Clock::time_point lastTick;
  Clock::time_point lastActive;

  static SctpRegistry& get() {
    static SctpRegistry* r = new SctpRegistry();  // lives as long as usrsctp does
    return *r;
  }

  SctpTransport* find(std::uintptr_t id) {
    auto it = live.find(id);
    return it == live.end() ? nullptr : it->second;
  }

  void add(EventLoop& loop, SctpTransport* t) {
    static bool initialized = false;
    if (!initialized) {
      initialized = true;
      initUsrsctp();
    }
    live[t->id_] = t;
    if (!ticker) {
      ticker = std::make_unique<EventLoop::Timer>(loop);
      lastTick = Clock::now();
      ticker->start(kTick, [this] { tick(); });
    }
  }

  void remove(SctpTransport* t) {
    live.erase(t->id_);
    lastActive = Clock::now();
  }

  void tick() {
    Clock::time_point now = Clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTick);
    lastTick += elapsed;
    usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count()));
    if (live.empty() && now - lastActive > kIdleTicking) {
      ticker.reset();  // this callback's timer; it has already fired
      return;
    }
    ticker->start(kTick, [this] { tick(); });
  }

  void initUsrsctp() {
    usrsctp_init_nothreads(0, &SctpTransport::output, nullptr);
    if (hardwareCrc32c()) {
      usrsctp_enable_crc32c_offload();
      checksumOffloaded = true;
    }
    // AF_CONN associations have exactly one address on each side, so the
    // address-reconfiguration extensions have nothing to do.
    usrsctp_sysctl_set_sctp_auto_asconf(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    usrsctp_sysctl_set_sctp_max_burst_default(kMaxBurst);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(kMaxChunksOnQueue);
    usrsctp_sysctl_set_sctp_initial_cwnd(kInitialWindowPackets);
    usrsctp_sysctl_set_sctp_rto_min_default(kRetransmissionTimeoutFloorMs);
  }
};

SctpTransport::SctpTransport(EventLoop& loop, Callbacks callbacks)
    : loop_(loop),
      cb_(std::move(callbacks)),
      id_(SctpRegistry::get().nextId++),
      setupDeadline_(loop),
      silenceCheck_(loop),
      windowStep_(loop),
      heldSackTimer_(loop) {}

Result<std::unique_ptr<SctpTransport>> SctpTransport::create(EventLoop& loop, std::uint16_t localPort,
                                                             std::uint16_t remotePort, Callbacks callbacks) {
  std::unique_ptr<SctpTransport> t(new SctpTransport(loop, std::move(callbacks)));
  SctpRegistry::get().add(loop, t.get());
  usrsctp_register_address(reinterpret_cast<void*>(t->id_));
  if (Error e = t->open(localPort, remotePort)) return e;
  SctpTransport* self = t.get();
  self->setupDeadline_.start(kSetupLimit, [self] {
    if (self->ended_) return;
    self->finish("no SCTP association " + std::to_string(kSetupLimit.count()) +
                 " s after the DTLS handshake: the peer neither sent an INIT nor answered ours");
  });
  return t;
}

SctpTransport::~SctpTransport() {
  // With linger 0, closing aborts the association: the peer learns at once
  // that we are gone. The ABORT goes out through cb_ before we unregister.
  if (sock_ != nullptr) usrsctp_close(sock_);
  SctpRegistry::get().remove(this);
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
}

Error SctpTransport::open(std::uint16_t localPort, std::uint16_t remotePort) {
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (sock_ == nullptr) return makeError("cannot create SCTP socket");
  usrsctp_set_upcall(sock_, &SctpTransport::upcall, reinterpret_cast<void*>(id_));
  usrsctp_set_non_blocking(sock_, 1);

  struct linger lg {1, 0};
  int on = 1;
  struct sctp_assoc_value reset {SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  struct sctp_initmsg init {};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  struct sctp_paddrparams paddr {};
  paddr.spp_assoc_id = SCTP_FUTURE_ASSOC;
  paddr.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  paddr.spp_pathmtu = kPathMtu;
  paddr.spp_hbinterval = static_cast<std::uint32_t>(std::chrono::milliseconds(kHeartbeatInterval).count());
  bool ok = usrsctp_setsockopt(sock_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0 &&
            usrsctp_setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &SctpTransport::kSendBuffer, sizeof kSendBuffer) == 0 &&
            usrsctp_setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &window_, sizeof window_) == 0 &&
            usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset) == 0 &&
            usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on) == 0 &&
            usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on) == 0 &&
            usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init) == 0 &&
            usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &paddr, sizeof paddr) == 0;
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_PARTIAL_DELIVERY_EVENT}) {
    struct sctp_event ev {};
    ev.se_assoc_id = SCTP_FUTURE_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    ok = ok && usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev) == 0;
  }
  if (!ok) return makeError("cannot configure SCTP socket (errno " + std::to_string(errno) + ")");

  struct sockaddr_conn addr {};
  addr.sconn_family = AF_CONN;
  addr.sconn_addr = reinterpret_cast<void*>(id_);
  addr.sconn_port = htons(localPort);
  if (usrsctp_bind(sock_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    return makeError("cannot bind SCTP socket (errno " + std::to_string(errno) + ")");
  }
  // Both sides connect; SCTP resolves the crossing INITs.
  addr.sconn_port = htons(remotePort);
  if (usrsctp_connect(sock_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    return makeError("cannot start SCTP association (errno " + std::to_string(errno) + ")");
  }
  return Error();
}

void SctpTransport::receive(const std::uint8_t* data, std::size_t len) {
  lastHeard_ = Clock::now();
  // A peer that closes a channel resets its outgoing stream, and some peers
  // (aiortc) give the stream id to a new channel as soon as usrsctp has
  // answered that request. Our own reset, if it went out only after the
  // answer, could then land on their new channel and close it. So the
  // request is reported here, before usrsctp has even seen the packet.
  StragglerFilter::Reading r = stragglers_.incoming(data, len);
  for (std::uint16_t sid : r.resetRequested) cb_.onResetRequested(sid);
  bool edited = !r.edits.empty();
  if (edited) edited_ = StragglerFilter::apply(data, len, r.edits);
  std::optional<std::uint32_t> known = stragglers_.known();
  if (auto cut = edited ? resetHold_.incoming(edited_.data(), edited_.size(), known)
                        : resetHold_.incoming(data, len, known)) {
    edited_ = std::move(*cut);
    edited = true;
  }
  if (edited) {
    // Checked only when usrsctp computes checksums itself.
    if (!SctpRegistry::get().checksumOffloaded) setChecksum(edited_, false);
    data = edited_.data();
    len = edited_.size();
  }
  input(data, len);
  if (std::optional<std::vector<std::uint8_t>> request = resetHold_.release(stragglers_.known()); request && !ended_) {
    if (!SctpRegistry::get().checksumOffloaded) setChecksum(*request, false);
    input(request->data(), request->size());
  }
}

void SctpTransport::input(const std::uint8_t* data, std::size_t len) {
  if (len > kCommonHeader) {
    inInput_ = true;
    usrsctp_conninput(reinterpret_cast<void*>(id_), data, len, 0);
    inInput_ = false;
  }
  // What this packet brought is handled before the next packet is read, so
  // that what we send in reply (an ACK after a finished reset, say) goes out
  // ahead of our answers to that next packet.
  if (eventsWanted_) handleEvents();
}

SctpTransport::SendResult SctpTransport::send(std::uint16_t sid, std::uint32_t ppid, const void* data,
                                              std::size_t len) {
  if (ended_) return SendResult::Failed;
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID | SCTP_SEND_PRINFO_VALID;
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  // Reliable all the same: see kUnreachableRetransmissions.
  spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
  spa.sendv_prinfo.pr_value = kUnreachableRetransmissions;
  ssize_t n = usrsctp_sendv(sock_, data, len, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (n >= 0) return SendResult::Sent;
  if (errno == EWOULDBLOCK || errno == EAGAIN) {
    writeBlocked_ = true;
    return SendResult::Full;
  }
  return SendResult::Failed;
}

void SctpTransport::resetStream(std::uint16_t sid) {
  resetsWanted_.push_back(sid);
  sendResets();
}

void SctpTransport::sendResets() {
  if (resetInFlight_ || resetsWanted_.empty() || ended_) return;
  std::vector<std::uint8_t> buf(sizeof(struct sctp_reset_streams) + resetsWanted_.size() * sizeof(std::uint16_t));
  auto* rs = reinterpret_cast<struct sctp_reset_streams*>(buf.data());
  rs->srs_assoc_id = SCTP_ALL_ASSOC;
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = static_cast<std::uint16_t>(resetsWanted_.size());
  for (std::size_t i = 0; i < resetsWanted_.size(); ++i) rs->srs_stream_list[i] = resetsWanted_[i];
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, rs, static_cast<socklen_t>(buf.size())) == 0) {
    resetInFlight_ = true;
    resetsWanted_.clear();
    return;
  }
  // Only one request may be outstanding; the end of the current one retries.
  if (errno == EALREADY || errno == EBUSY) {
    resetInFlight_ = true;
    return;
  }
  // Refused (the association is going away): reported from the loop, not
  // from inside resetStream, whose caller may be walking its channels.
  std::deque<std::uint16_t> refused;
  refused.swap(resetsWanted_);
  std::uintptr_t id = id_;
  loop_.post([id, refused = std::move(refused)] {
    SctpTransport* t = SctpRegistry::get().find(id);
    for (std::uint16_t sid : refused) {
      if (t != nullptr) t->cb_.onOutgoingReset(sid);
    }
  });
}

void SctpTransport::repeatLater(std::vector<std::uint8_t> packet) {
  setChecksum(packet, SctpRegistry::get().checksumOffloaded);
  if (!queueRepeat(Repeat{std::move(packet), 1, {}}, Clock::now())) return;  // the timer is set already
  // Called from usrsctp's output: the timer is set from the loop, later.
  std::uintptr_t id = id_;
  loop_.post([id] {
    if (SctpTransport* t = SctpRegistry::get().find(id)) t->sendRepeats();
  });
}

bool SctpTransport::queueRepeat(Repeat r, Clock::time_point from) {
  r.due = from + kRepeatAfter[r.sent - 1];
  auto at = std::find_if(repeats_.begin(), repeats_.end(), [&](const Repeat& o) { return o.due > r.due; });
  at = repeats_.insert(at, std::move(r));
  return at == repeats_.begin();
}

void SctpTransport::sendRepeats() {
  Clock::time_point now = Clock::now();
  while (!repeats_.empty() && repeats_.front().due <= now) {
    Repeat r = std::move(repeats_.front());
    repeats_.pop_front();
    if (!ended_) cb_.sendPacket(r.packet.data(), r.packet.size());
    if (++r.sent <= std::size(kRepeatAfter)) queueRepeat(std::move(r), now);
  }
  if (repeats_.empty()) return;
  if (!repeatTimer_) repeatTimer_ = std::make_unique<EventLoop::Timer>(loop_);
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(repeats_.front().due - now);
  repeatTimer_->start(wait, [this] { sendRepeats(); });
}

void SctpTransport::setReadPaused(bool paused) {
  if (readPaused_ == paused) return;
  readPaused_ = paused;
  // Data may be waiting already; no upcall will announce it again.
  if (!paused) scheduleEvents();
}

void SctpTransport::scheduleEvents() {
  if (inInput_) {
    eventsWanted_ = true;
    return;
  }
  if (eventsPosted_) return;
  eventsPosted_ = true;
  std::uintptr_t id = id_;
  loop_.post([id] {
    if (SctpTransport* t = SctpRegistry::get().find(id)) t->handleEvents();
  });
}

void SctpTransport::handleEvents() {
  eventsPosted_ = false;
  eventsWanted_ = false;
  if (ended_) return;
  int events = usrsctp_get_events(sock_);
  if ((events & SCTP_EVENT_READ) != 0 && !readPaused_) readAll();
  if (ended_) return;
  if (writeBlocked_ && (events & SCTP_EVENT_WRITE) != 0) {
    writeBlocked_ = false;
    cb_.onWritable();
  }
}

void SctpTransport::readAll() {
  static std::uint8_t buf[kReadChunk];  // loop thread only
  while (!readPaused_ && !ended_) {
    struct sctp_rcvinfo info {};
    socklen_t infoLen = sizeof info;
    unsigned int infoType = 0;
    int flags = 0;
    struct sockaddr_conn from {};
    socklen_t fromLen = sizeof from;
    ssize_t n = usrsctp_recvv(sock_, buf, sizeof buf, reinterpret_cast<struct sockaddr*>(&from), &fromLen, &info,
                              &infoLen, &infoType, &flags);
    if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOTCONN)) return;
    if (n <= 0) {  // the association is gone and everything was read
      finish("the SCTP association ended before it came up");
      return;
    }
    bool end = (flags & MSG_EOR) != 0;
    if ((flags & MSG_NOTIFICATION) != 0) {
      notification_.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
      if (end) {
        std::string note;
        note.swap(notification_);
        handleNotification(note);
      }
      continue;
    }
    if (discarding_ || message_.size() + static_cast<std::size_t>(n) > kMaxMessageSize) {
      // The peer ignored our a=max-message-size: drop the message rather
      // than let one message grow without bound.
      message_.clear();
      discarding_ = !end;
      continue;
    }
    arrived_ += static_cast<std::uint64_t>(n);
    message_.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    if (!end) continue;
    std::string msg;
    msg.swap(message_);
    cb_.onMessage(info.rcv_sid, ntohl(info.rcv_ppid), std::move(msg));
  }
}

void SctpTransport::handleNotification(const std::string& n) {
  if (n.size() < sizeof(sctp_notification::sn_header)) return;
  const auto* note = reinterpret_cast<const union sctp_notification*>(n.data());
  switch (note->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (n.size() < sizeof(struct sctp_assoc_change)) return;
      const struct sctp_assoc_change& ac = note->sn_assoc_change;
      if (ac.sac_state == SCTP_COMM_UP) {
        up_ = true;
        setupDeadline_.cancel();
        watchSilence();
        startFollowingPath();
        cb_.onConnected(ac.sac_outbound_streams);
      } else if (ac.sac_state == SCTP_COMM_LOST || ac.sac_state == SCTP_SHUTDOWN_COMP ||
                 ac.sac_state == SCTP_CANT_STR_ASSOC) {
        finish("the SCTP association was aborted before it came up");
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT:
      handleStreamReset(n);
      break;
    case SCTP_PARTIAL_DELIVERY_EVENT:
      // The rest of a partly delivered message will not come, also of one
      // being dropped for its size: the next message starts afresh.
      message_.clear();
      discarding_ = false;
      break;
    default:
      break;
  }
}

void SctpTransport::finish(const std::string& notUp) {
  if (up_) {
    markEnded();
    cb_.onClosed();
  } else {
    fail(notUp);
  }
}

void SctpTransport::fail(const std::string& why) {
  markEnded();
  cb_.onFailed(makeError(why));
}

void SctpTransport::markEnded() {
  ended_ = true;
  setupDeadline_.cancel();
  silenceCheck_.cancel();
  windowStep_.cancel();
}

void SctpTransport::watchSilence() {
  auto quiet = Clock::now() - lastHeard_;
  if (quiet >= kSilenceLimit) {
    fail("nothing heard from the peer for " + std::to_string(kSilenceLimit.count()) + " s");
    return;
  }
  // Waking only when the limit could first be reached keeps a busy
  // association free of timer work.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(kSilenceLimit - quiet);
  silenceCheck_.start(left, [this] {
    if (!ended_) watchSilence();
  });
}

void SctpTransport::startFollowingPath() {
  window_ = kWindowFloor;
  previousWindow_ = kWindowFloor;
  usrsctp_setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &window_, sizeof window_);
  acknowledgeEvery(1);
  windowSince_ = Clock::now();
  windowStep_.start(kWindowStep, [this] { followPath(); });
}

void SctpTransport::followPath() {
  if (ended_) return;
  auto now = Clock::now();
  std::chrono::milliseconds rtt = smoothedRoundTrip();
  if (rtt.count() > 0) minRoundTrip_ = std::min(minRoundTrip_, rtt);
  double seconds = std::chrono::duration<double>(now - windowSince_).count();
  std::chrono::milliseconds step = kWindowStep;
  if (minRoundTrip_ == std::chrono::milliseconds::max()) {
    // usrsctp reads a round trip under a millisecond as none. Slow start
    // takes no time there, and the floor is window enough.
    acknowledgeEvery(kSackEveryUsual);
  } else if (seconds > 0) {
    double rate = static_cast<double>(arrived_) / seconds;
    resizeWindow(rate, seconds);
    acknowledgeEvery(rate < kQuickSackRate ? 1 : kSackEveryAtSpeed);
    step = std::clamp(minRoundTrip_, kWindowStepShortest, kWindowStep);
  }
  arrived_ = 0;
  windowSince_ = now;
  windowStep_.start(step, [this] { followPath(); });
}

void SctpTransport::resizeWindow(double rate, double seconds) {
  double roundTrip = std::chrono::duration<double>(minRoundTrip_).count();
  double perRoundTrip = rate * roundTrip;
  // What arrived was sent a round trip earlier, under the window before
  // this one for as much of the step as the round trip is long.
  double earlier = std::min(1.0, roundTrip / seconds);
  double opened = earlier * previousWindow_ + (1 - earlier) * window_;
  // More than the window in a round trip is no share: the step caught two
  // round trips' bursts (a path without a bottleneck delivers each at once).
  if (double fill = perRoundTrip / opened; fill <= 1.0) senderShare_ = std::max(senderShare_, fill);
  double next = std::clamp(kWindowGain * perRoundTrip / senderShare_, static_cast<double>(window_),
                           std::min<double>(window_ + kWindowStepLimit, kWindowCeiling));
  int want = static_cast<int>(next);
  previousWindow_ = window_;
  if (want != window_ && usrsctp_setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &want, sizeof want) == 0) window_ = want;
}

void SctpTransport::acknowledgeEvery(std::uint32_t packets) {
  if (packets == sackEvery_) return;
  struct sctp_sack_info sack {};
  sack.sack_assoc_id = SCTP_ALL_ASSOC;
  sack.sack_delay = kSackDelay;
  sack.sack_freq = packets;
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_DELAYED_SACK, &sack, sizeof sack) == 0) sackEvery_ = packets;
}

std::chrono::milliseconds SctpTransport::smoothedRoundTrip() {
  struct sctp_status status {};
  socklen_t len = sizeof status;
  if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &status, &len) != 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(status.sstat_primary.spinfo_srtt);
}

void SctpTransport::handleStreamReset(const std::string& n) {
  if (n.size() < sizeof(struct sctp_stream_reset_event)) return;
  const auto* ev = reinterpret_cast<const struct sctp_stream_reset_event*>(n.data());
  std::size_t count = (n.size() - sizeof(struct sctp_stream_reset_event)) / sizeof(std::uint16_t);
  std::vector<std::uint16_t> sids(count);
  // An empty list (every stream) leaves no storage to copy into.
  if (count > 0) {
    std::memcpy(sids.data(), n.data() + sizeof(struct sctp_stream_reset_event), count * sizeof(std::uint16_t));
  }
  if ((ev->strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0) {
    if (sids.empty()) cb_.onEveryIncomingReset();
    for (std::uint16_t sid : sids) cb_.onIncomingReset(sid);
  }
  if ((ev->strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) != 0) {
    resetInFlight_ = false;
    for (std::uint16_t sid : sids) cb_.onOutgoingReset(sid);
    sendResets();
  }
}

int SctpTransport::output(void* addr, void* buffer, std::size_t len, std::uint8_t, std::uint8_t) {
  SctpRegistry& registry = SctpRegistry::get();
  SctpTransport* t = registry.find(reinterpret_cast<std::uintptr_t>(addr));
  if (t == nullptr) return 0;
  auto* packet = static_cast<std::uint8_t*>(buffer);
  t->stragglers_.outgoing(packet, len);
  if (std::vector<std::uint8_t> answers = resetResponses(packet, len); !answers.empty()) {
    t->repeatLater(std::move(answers));
  }
  if (registry.checksumOffloaded && len >= kChecksumAt + 4) {
    // usrsctp left the field zero; the buffer is its private copy.
    std::uint32_t sum = crc32c(packet, len);
    std::memcpy(packet + kChecksumAt, &sum, sizeof sum);
  }
  bool holding = t->sackPacer_.due().has_value();  // and the timer is set
  if (!t->sackPacer_.sendNow(packet, len, Clock::now())) {
    if (!holding) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(*t->sackPacer_.due() - Clock::now());
      t->heldSackTimer_.start(std::max(wait, std::chrono::milliseconds(0)), [t] { t->sendHeldSack(); });
    }
    return 0;
  }
  t->cb_.sendPacket(packet, len);
  return 0;
}

void SctpTransport::sendHeldSack() {
  std::vector<std::uint8_t> sack = sackPacer_.takeHeld(Clock::now());
  if (!sack.empty() && !ended_) cb_.sendPacket(sack.data(), sack.size());
}

void SctpTransport::upcall(struct socket*, void* arg, int) {
  SctpTransport* t = SctpRegistry::get().find(reinterpret_cast<std::uintptr_t>(arg));
  if (t != nullptr) t->scheduleEvents();
}

}  // namespace zb::rtc
