// The offer/answer exchange of one connection: which description may be
// made or applied in which signalling state, the descriptions this side
// made, and the ones applied. One exchange, without trickled candidates:
// renegotiation, provisional answers and rollback are refused.
//
// It keeps the books and nothing more. The connection carries out what an
// applied description calls for (the ICE role, gathering, starting the
// transports) and refuses every step itself once it is closed.
//
// Threads: the network loop thread, like the rest of the connection's
// state.
#ifndef ZB_RTC_SIGNALING_H_
#define ZB_RTC_SIGNALING_H_

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "rtc/sdp.h"
#include "rtc/types.h"

namespace zb::rtc {

class Signaling {
 public:
  // What an applied description was. An answer, ours or the peer's,
  // completes the exchange.
  enum class Kind { Offer, Answer };
  // Our description's own parts for a DTLS role: session id, ICE
  // credentials, fingerprint, SCTP port and message size limit. Called only
  // for a description the state allows.
  using Describe = std::function<LocalDescription(DtlsSetup)>;

  Result<Kind> applyRemote(const SessionDescription& d);
  Result<SessionDescription> createOffer(const Describe& ours);
  Result<SessionDescription> createAnswer(const Describe& ours);
  // Takes only a description createOffer or createAnswer returned, unchanged.
  Result<Kind> applyLocal(const SessionDescription& d);

  // The peer's description, once applied.
  const std::optional<RemoteDescription>& remote() const { return remote_; }
  // Whether we are the DTLS client; known once the peer's description is
  // applied.
  bool dtlsClient() const { return dtlsClient_; }
  // Our applied description (without candidates) and its type; nullopt
  // before one was applied.
  const std::optional<LocalDescription>& local() const { return local_; }
  const std::string& localType() const { return localType_; }

 private:
  enum class State { Stable, HaveLocalOffer, HaveRemoteOffer };

  State state_ = State::Stable;
  bool negotiated_ = false;  // an offer/answer exchange completed
  std::optional<LocalDescription> createdOffer_;
  std::optional<LocalDescription> createdAnswer_;
  std::optional<LocalDescription> local_;
  std::string localType_;
  std::optional<RemoteDescription> remote_;
  bool dtlsClient_ = false;
};

}  // namespace zb::rtc

#endif  // ZB_RTC_SIGNALING_H_
