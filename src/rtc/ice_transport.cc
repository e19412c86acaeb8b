#include "rtc/ice_transport.h"

#include <nice/agent.h>

#include <cstring>

#include "platform/net.h"
#include "platform/udp_batch.h"
#include "rtc/dtls_records.h"
#include "rtc/host_addresses.h"

namespace zb::rtc {

namespace {

constexpr guint kComponent = 1;
// How long the STUN servers are probed before the first of the list is
// used anyway. The node waits three seconds for gathering; host candidates
// come only once it starts, so well before that.
constexpr std::chrono::seconds kProbePatience(1);
// Datagrams held while no pair is selected: a DTLS flight or two.
constexpr std::size_t kMaxHeld = 16;
// Datagrams read in one go before what we have queued for the peer goes out.
constexpr int kSendAfterReceiving = 32;
// Socket buffers of the selected pair's socket, which we also write to
// directly (see send). SCTP keeps up to its window in flight, which arrives
// in bursts while the loop thread may be busy; a datagram the socket has no
// room for is a loss, and each loss halves SCTP's window. The system caps
// the figure (net.core.rmem_max and wmem_max).
constexpr int kSocketBuffer = 4 << 20;

const char* typeName(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST:
      return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED:
      return "relay";
  }
  return "unknown";
}

NiceCandidateType typeOf(const std::string& name) {
  if (name == "srflx") return NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
  if (name == "prflx") return NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
  if (name == "relay") return NICE_CANDIDATE_TYPE_RELAYED;
  return NICE_CANDIDATE_TYPE_HOST;
}

std::string addressText(const NiceAddress& a) {
  char buf[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&a, buf);
  return buf;
}

NiceCandidate* toNice(const IceCandidate& c, guint stream) {
  NiceCandidate* n = nice_candidate_new(typeOf(c.type));
  n->stream_id = stream;
  n->component_id = kComponent;
  n->transport = NICE_CANDIDATE_TRANSPORT_UDP;
  n->priority = c.priority;
  g_strlcpy(n->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
  if (!nice_address_set_from_string(&n->addr, c.address.c_str())) {
    nice_candidate_free(n);
    return nullptr;
  }
  nice_address_set_port(&n->addr, c.port);
  if (!c.relatedAddress.empty() && nice_address_set_from_string(&n->base_addr, c.relatedAddress.c_str())) {
    nice_address_set_port(&n->base_addr, c.relatedPort);
  }
  return n;
}

}  // namespace

Result<std::unique_ptr<IceTransport>> IceTransport::create(EventLoop& loop, std::vector<StunEndpoint> stun,
                                                           Callbacks callbacks) {
  std::unique_ptr<IceTransport> t(new IceTransport(loop, std::move(stun), std::move(callbacks)));
  if (Error e = t->init()) return e;
  return t;
}

Error IceTransport::init() {
  // Regular nomination is what RFC 8445 keeps. libnice's consent freshness
  // stays off: it sends one unrepeated check about every 5 s and gives up
  // 10 s after the last answer, so a single lost check or answer on a
  // lossy path ended healthy connections. The SCTP association above
  // watches for a silent peer instead (SctpTransport::kSilenceLimit).
  agent_ = nice_agent_new_full(loop_.context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_REGULAR_NOMINATION);
  if (agent_ == nullptr) return makeError("cannot create ICE agent");
  g_object_set(agent_, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
  // Without addresses of ours libnice takes every one the system has,
  // link-local ones too, and a socket for each.
  for (const std::string& literal : hostAddresses()) {
    NiceAddress a;
    if (nice_address_set_from_string(&a, literal.c_str())) nice_agent_add_local_address(agent_, &a);
  }
  stream_ = nice_agent_add_stream(agent_, 1);
  if (stream_ == 0) return makeError("cannot create ICE stream");
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(&IceTransport::gatheringDoneCb), this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&IceTransport::stateCb), this);
  g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(&IceTransport::pairCb), this);
  nice_agent_attach_recv(agent_, stream_, kComponent, loop_.context(), &IceTransport::recvCb, this);

  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) {
    return makeError("cannot read ICE credentials");
  }
  ufrag_ = ufrag;
  pwd_ = pwd;
  g_free(ufrag);
  g_free(pwd);
  return Error();
}

IceTransport::~IceTransport() {
  if (agent_ == nullptr) return;
  // The last words of a closing connection (SCTP ABORT, DTLS close_notify)
  // may still be in the batch.
  sendBatch();
  if (coalescing_ != nullptr) g_object_unref(coalescing_);
  if (stream_ != 0) nice_agent_attach_recv(agent_, stream_, kComponent, loop_.context(), nullptr, nullptr);
  g_signal_handlers_disconnect_by_data(agent_, this);
  g_object_unref(agent_);
}

void IceTransport::setControlling(bool controlling) {
  g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
}

Error IceTransport::gather() {
  if (stun_.size() < 2) return startGathering(stun_.empty() ? std::nullopt : std::optional<std::size_t>(0));
  probe_ = StunProbe::start(loop_, stun_, kProbePatience, [this](std::optional<std::size_t> answered) {
    probe_.reset();
    // Should libnice refuse now, nobody must wait for candidates that will
    // not come, nor for checks that cannot start.
    if (startGathering(answered.value_or(0))) {
      gatheringDoneCb(agent_, stream_, this);
      cb_.onState(State::Failed);
    }
  });
  return Error();
}

Error IceTransport::startGathering(std::optional<std::size_t> server) {
  if (server) {
    const StunEndpoint& s = stun_[*server];
    g_object_set(agent_, "stun-server", s.host.c_str(), "stun-server-port", static_cast<guint>(s.port), nullptr);
  }
  gatheringStarted_ = true;
  if (!nice_agent_gather_candidates(agent_, stream_)) return makeError("cannot gather ICE candidates");
  if (!remote_) return Error();
  Remote r = std::move(*remote_);
  remote_.reset();
  return applyRemote(r);
}

std::vector<IceCandidate> IceTransport::localCandidates() const {
  std::vector<IceCandidate> out;
  GSList* list = nice_agent_get_local_candidates(agent_, stream_, kComponent);
  for (GSList* i = list; i != nullptr; i = i->next) {
    auto* n = static_cast<NiceCandidate*>(i->data);
    if (n->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
    IceCandidate c;
    c.foundation = n->foundation;
    c.priority = n->priority;
    c.address = addressText(n->addr);
    c.port = static_cast<std::uint16_t>(nice_address_get_port(&n->addr));
    c.type = typeName(n->type);
    if (n->type != NICE_CANDIDATE_TYPE_HOST) {
      c.relatedAddress = addressText(n->base_addr);
      c.relatedPort = static_cast<std::uint16_t>(nice_address_get_port(&n->base_addr));
    }
    out.push_back(std::move(c));
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  return out;
}

Error IceTransport::setRemote(const std::string& ufrag, const std::string& pwd,
                              const std::vector<IceCandidate>& candidates, const std::vector<IceCandidate>& named) {
  Remote r{ufrag, pwd, candidates, named};
  if (!gatheringStarted_) {
    remote_ = std::move(r);
    return Error();
  }
  return applyRemote(r);
}

Error IceTransport::applyRemote(const Remote& r) {
  if (!nice_agent_set_remote_credentials(agent_, stream_, r.ufrag.c_str(), r.pwd.c_str())) {
    return makeError("ICE refused the remote credentials");
  }
  if (!r.named.empty()) {
    // Late candidates ICE refuses leave the pair to the peer's checks, as
    // if their names had not resolved.
    named_ = std::make_unique<NamedCandidates>(loop_, r.named, [this](std::vector<IceCandidate> found) {
      (void)addRemote(found);
    });
  }
  return addRemote(r.candidates);
}

Error IceTransport::addRemote(const std::vector<IceCandidate>& candidates) {
  GSList* list = nullptr;
  for (const IceCandidate& c : candidates) {
    if (NiceCandidate* n = toNice(c, stream_)) list = g_slist_append(list, n);
  }
  int added = list == nullptr ? 0 : nice_agent_set_remote_candidates(agent_, stream_, kComponent, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  if (added < 0) return makeError("ICE refused the remote candidates");
  return Error();
}

void IceTransport::send(const std::uint8_t* data, std::size_t len) {
  if (!connected_) {
    // The peer's checks can reach us, and DTLS answer them, before our side
    // has a pair to send on. Holding those few datagrams saves the peer a
    // retransmission timeout (a second, typically).
    if (held_.size() < kMaxHeld) held_.emplace_back(data, data + len);
    return;
  }
  if (!batch_.routed()) {
    // A datagram that cannot go out is a lost packet; DTLS and SCTP retransmit.
    nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(len), reinterpret_cast<const gchar*>(data));
    return;
  }
  if (batch_.add(data, len)) {
    sendBatch();
    return;
  }
  // The batch goes out once the loop has finished the work at hand, which
  // often adds more: a burst of SCTP packets, the SACKs for a burst read.
  if (batchPosted_) return;
  batchPosted_ = true;
  loop_.post([this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.expired()) return;
    batchPosted_ = false;
    sendBatch();
  });
}

void IceTransport::sendBatch() {
  receivedSinceSend_ = 0;
  if (!batch_.empty()) batch_.send();
}

void IceTransport::chooseRoute() {
  // Datagrams queued for the old pair still go to it.
  sendBatch();
  batch_.clearRoute();
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(agent_, stream_, kComponent, &local, &remote)) return;
  // A relayed pair needs libnice's TURN framing; ours are plain UDP.
  if (local->type == NICE_CANDIDATE_TYPE_RELAYED || local->transport != NICE_CANDIDATE_TRANSPORT_UDP) return;
  GSocket* sock = nice_agent_get_selected_socket(agent_, stream_, kComponent);
  if (sock == nullptr) return;
  int fd = g_socket_get_fd(sock);
  platform::setSocketBuffers(fd, kSocketBuffer);
  // Receive offload (UDP GRO): a run of the peer's datagrams comes up as
  // one buffer, one read and one dispatch by libnice instead of one each,
  // and recvCb cuts it back into records. Our own GSO sends reach a peer on
  // this host as such runs. Best effort.
  if (coalescing_ != nullptr) g_object_unref(coalescing_);
  coalescing_ = nullptr;
  if (!strayed_ && platform::setReceiveOffload(fd, true)) {
    coalescing_ = static_cast<GSocket*>(g_object_ref(sock));
  }
  struct sockaddr_storage to {};
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<struct sockaddr*>(&to));
  socklen_t toLen = to.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
  batch_.setRoute(fd, reinterpret_cast<const struct sockaddr*>(&to), toLen);
  g_object_unref(sock);
}

Result<CandidatePair> IceTransport::selectedPair() const {
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(agent_, stream_, kComponent, &local, &remote)) {
    return makeError("no candidate pair has been selected");
  }
  CandidatePair p;
  p.localType = typeName(local->type);
  p.localAddress = addressText(local->addr);
  p.localPort = static_cast<std::uint16_t>(nice_address_get_port(&local->addr));
  p.remoteType = typeName(remote->type);
  p.remoteAddress = addressText(remote->addr);
  p.remotePort = static_cast<std::uint16_t>(nice_address_get_port(&remote->addr));
  return p;
}

void IceTransport::gatheringDoneCb(NiceAgent*, unsigned, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  t->gatheringDone_ = true;
  t->cb_.onGatheringDone();
}

void IceTransport::stateCb(NiceAgent*, unsigned, unsigned component, unsigned state, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  if (component != kComponent) return;
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      t->cb_.onState(State::Checking);
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      if (!t->connected_) {
        t->chooseRoute();
        t->connected_ = true;
        std::vector<std::vector<std::uint8_t>> held;
        held.swap(t->held_);
        for (const auto& d : held) t->send(d.data(), d.size());
      }
      t->cb_.onState(State::Connected);
      break;
    case NICE_COMPONENT_STATE_DISCONNECTED:
      t->cb_.onState(State::Disconnected);
      break;
    case NICE_COMPONENT_STATE_FAILED:
      t->cb_.onState(State::Failed);
      break;
    default:
      break;
  }
}

void IceTransport::pairCb(NiceAgent*, unsigned, unsigned component, NiceCandidate*, NiceCandidate*, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  if (component == kComponent && t->connected_) t->chooseRoute();
}

void IceTransport::recvCb(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  auto* data = reinterpret_cast<const std::uint8_t*>(buf);
  if (len == 0 || !isDtls(data[0])) {
    t->deliver(data, len);
    return;
  }
  std::size_t rest = forEachDtlsRecord(data, len, [t](const std::uint8_t* r, std::size_t n) { t->deliver(r, n); });
  if (rest > 0) t->stopCoalescing();
}

void IceTransport::deliver(const std::uint8_t* data, std::size_t len) {
  cb_.onPacket(data, len);
  // A long run of incoming datagrams would hold back our answers (SACKs)
  // until its end, and the peer would sit idle; part-way, they leave.
  if (++receivedSinceSend_ >= kSendAfterReceiving) sendBatch();
}

void IceTransport::stopCoalescing() {
  strayed_ = true;
  if (coalescing_ == nullptr) return;
  if (!g_socket_is_closed(coalescing_)) platform::setReceiveOffload(g_socket_get_fd(coalescing_), false);
  g_object_unref(coalescing_);
  coalescing_ = nullptr;
}

}  // namespace zb::rtc
