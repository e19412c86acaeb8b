// ICE (libnice): one agent with one stream of one component per connection,
// with host candidates on the addresses host_addresses.h chooses.
// UPnP and ICE-TCP are off: the first would multicast discovery onto the
// network, and nothing here speaks ICE over TCP. Consent freshness (RFC
// 7675) is on, so a peer that vanishes turns the component failed.
//
// libnice handles STUN and receives everything; once a pair is selected,
// our own datagrams bypass its send path and go to the pair's socket in
// batches (see batch_), and that socket receives with UDP GRO, whose runs
// of DTLS datagrams are cut back into records before they go up (see
// dtls_records.h).
//
// libnice takes one STUN server per agent. With several, gathering waits
// for a probe of them all (stun_probe.h) and uses the first that answers,
// or, when none does within a second, the first of the list; until then
// the peer's credentials and candidates wait too. With one, it is used as
// it is; with none, only host candidates are gathered.
//
// Threads: create, destroy and call everything on the network loop thread;
// callbacks arrive there too.
#ifndef ZB_RTC_ICE_TRANSPORT_H_
#define ZB_RTC_ICE_TRANSPORT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/udp_batch.h"
#include "rtc/event_loop.h"
#include "rtc/ice_server.h"
#include "rtc/named_candidates.h"
#include "rtc/sdp.h"
#include "rtc/stun_probe.h"
#include "rtc/types.h"

typedef struct _NiceAgent NiceAgent;
typedef struct _NiceCandidate NiceCandidate;
typedef struct _GSocket GSocket;

namespace zb::rtc {

class IceTransport {
 public:
  enum class State { Checking, Connected, Disconnected, Failed };

  struct Callbacks {
    std::function<void(State)> onState;
    std::function<void()> onGatheringDone;
    // A datagram that is not STUN (libnice consumes those).
    std::function<void(const std::uint8_t* data, std::size_t len)> onPacket;
  };

  static Result<std::unique_ptr<IceTransport>> create(EventLoop& loop, std::vector<StunEndpoint> stun,
                                                      Callbacks callbacks);
  ~IceTransport();
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  const std::string& localUfrag() const { return ufrag_; }
  const std::string& localPwd() const { return pwd_; }

  // The offerer controls; set before checks start.
  void setControlling(bool controlling);
  // Starts gathering, at once or once the STUN servers are probed.
  Error gather();
  bool gatheringDone() const { return gatheringDone_; }
  // Candidates gathered so far, UDP only.
  std::vector<IceCandidate> localCandidates() const;
  // Starts connectivity checks. No candidates is fine: the peer's checks
  // then reveal it as peer-reflexive. Named candidates join later, as far
  // as their names resolve (see NamedCandidates).
  Error setRemote(const std::string& ufrag, const std::string& pwd, const std::vector<IceCandidate>& candidates,
                  const std::vector<IceCandidate>& named);
  // Queues one datagram for the peer; it leaves before the loop waits for
  // new events. Held until ICE first reports the component connected.
  void send(const std::uint8_t* data, std::size_t len);
  Result<CandidatePair> selectedPair() const;

 private:
  struct Remote {
    std::string ufrag;
    std::string pwd;
    std::vector<IceCandidate> candidates;
    std::vector<IceCandidate> named;
  };

  IceTransport(EventLoop& loop, std::vector<StunEndpoint> stun, Callbacks callbacks)
      : loop_(loop), cb_(std::move(callbacks)), stun_(std::move(stun)) {}
  Error init();
  Error startGathering(std::optional<std::size_t> server);
  Error applyRemote(const Remote& r);
  Error addRemote(const std::vector<IceCandidate>& candidates);
  void chooseRoute();
  void sendBatch();
  void deliver(const std::uint8_t* data, std::size_t len);
  void stopCoalescing();
  static void gatheringDoneCb(NiceAgent* agent, unsigned stream, void* self);
  static void stateCb(NiceAgent* agent, unsigned stream, unsigned component, unsigned state, void* self);
  static void pairCb(NiceAgent* agent, unsigned stream, unsigned component, NiceCandidate* local,
                     NiceCandidate* remote, void* self);
  static void recvCb(NiceAgent* agent, unsigned stream, unsigned component, unsigned len, char* buf, void* self);

  EventLoop& loop_;
  const Callbacks cb_;
  const std::vector<StunEndpoint> stun_;
  std::unique_ptr<StunProbe> probe_;  // while the STUN servers are probed
  bool gatheringStarted_ = false;
  std::optional<Remote> remote_;  // the peer's, held until gathering starts
  NiceAgent* agent_ = nullptr;  // owned reference
  unsigned stream_ = 0;
  std::string ufrag_;
  std::string pwd_;
  bool gatheringDone_ = false;
  bool connected_ = false;  // ICE has reported the component connected at least once
  std::vector<std::vector<std::uint8_t>> held_;  // sent before that
  // Our datagrams once a pair is selected: written straight to its socket,
  // in batches (libnice's own send costs a lock, an address object and a
  // system call per datagram). STUN stays libnice's.
  platform::UdpBatch batch_;
  bool batchPosted_ = false;
  int receivedSinceSend_ = 0;
  // The selected pair's socket while it coalesces runs of datagrams (UDP
  // GRO; see dtls_records.h): an owned reference, kept to turn that off.
  GSocket* coalescing_ = nullptr;
  bool strayed_ = false;  // a run ended in something else: no more coalescing
  const std::shared_ptr<int> alive_ = std::make_shared<int>();  // for posted sends
  std::unique_ptr<NamedCandidates> named_;  // the remote candidates' names being looked up
};

}  // namespace zb::rtc

#endif  // ZB_RTC_ICE_TRANSPORT_H_
