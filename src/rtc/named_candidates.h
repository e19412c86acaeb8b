// Remote host candidates that carry a name instead of an address. Browsers
// hide a machine's addresses behind names like "<uuid>.local", answered by
// multicast DNS, unless the page may use a camera. Where the system
// resolver knows such names (nss-mdns on Linux, the resolver of Windows 10
// and later) the candidate becomes usable; where it does not, the candidate
// is dropped and the pair comes up from the peer's own checks
// (peer-reflexive), as it does for a peer that offers no candidate at all.
//
// Looking names up never holds up signalling: each name is looked up on a
// thread of its own, and what resolves within the patience is handed over
// as further remote candidates. Answers that come later are ignored. Once
// every name has resolved, failed or run out of time, or the connection has
// ended, one diagnostic line tells what became of them.
//
// Threads: create and destroy on the loop thread, which must outlive every
// lookup (the process's network loop does). `found` runs there too, and
// never after destruction.
#ifndef ZB_RTC_NAMED_CANDIDATES_H_
#define ZB_RTC_NAMED_CANDIDATES_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/name_lookup.h"
#include "rtc/event_loop.h"
#include "rtc/sdp.h"

namespace zb::rtc {

class NamedCandidates {
 public:
  // Blocking; any thread. The system resolver in the program, a fake in tests.
  using Lookup = std::function<Result<std::vector<std::string>>(const std::string& name)>;
  using Found = std::function<void(std::vector<IceCandidate>)>;

  // A browser's checks usually arrive sooner; a name that has not resolved
  // by then adds little.
  static constexpr std::chrono::milliseconds kPatience{2000};
  // Distinct names looked up for one connection: a browser names each of
  // its addresses once, so a few cover any real peer.
  static constexpr std::size_t kMaxNames = 4;
  // Lookups under way in the whole process. A lookup cannot be cancelled
  // and may outlive its connection by the resolver's own timeouts; beyond
  // this many, a name counts as unresolvable.
  static constexpr int kMaxRunning = 16;

  // Looks up the addresses of `named`, which are names. found receives, for
  // each name that resolves in time, its candidates with the name replaced
  // by the first address the resolver gave.
  NamedCandidates(EventLoop& loop, const std::vector<IceCandidate>& named, Found found,
                  Lookup lookup = platform::lookupHost, std::chrono::milliseconds patience = kPatience);
  ~NamedCandidates();
  NamedCandidates(const NamedCandidates&) = delete;
  NamedCandidates& operator=(const NamedCandidates&) = delete;

 private:
  struct Name {
    std::string name;  // lower case
    std::vector<IceCandidate> candidates;
    bool settled = false;
    std::string outcome;  // for the diagnostic line
  };
  // What a lookup thread reaches back through; owner is cleared on
  // destruction. Loop thread only.
  struct Shared {
    NamedCandidates* owner;
  };

  void start(std::size_t i, EventLoop& loop, const Lookup& lookup);
  void onLookup(std::size_t i, const Result<std::vector<std::string>>& addresses);
  void onTimeout();
  void settle(std::size_t i, std::string outcome);
  void reportWhenSettled();

  const Found found_;
  const std::chrono::milliseconds patience_;
  const std::shared_ptr<Shared> shared_;
  std::vector<Name> names_;
  bool reported_ = false;
  EventLoop::Timer timer_;
};

}  // namespace zb::rtc

#endif  // ZB_RTC_NAMED_CANDIDATES_H_
