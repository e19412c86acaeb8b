/*
 * Candidates are grouped by lower-cased name, and each name within the limits is looked up on its
 * own thread, which posts the answer back to the loop. A name settles once, through whichever
 * comes first: an answer, a refusal to start, the timeout or destruction. Every path that settles
 * names ends in a check that writes the report when none is left open.
 */
#include "rtc/named_candidates.h"

#include <algorithm>
#include <atomic>

#include "base/hex.h"
#include "base/thread.h"
#include "rtc/diagnostics.h"

namespace zb::rtc {

namespace {

std::atomic<int> running{0};

}  // namespace

NamedCandidates::NamedCandidates(EventLoop& loop, const std::vector<IceCandidate>& named, Found found,
                                 Lookup lookup, std::chrono::milliseconds patience)
    : found_(std::move(found)), patience_(patience), shared_(std::make_shared<Shared>(Shared{this})), timer_(loop) {
  for (const IceCandidate& c : named) {
    std::string name = toLowerAscii(c.address);
    auto same = [&](const Name& n) { return n.name == name; };
    auto it = std::find_if(names_.begin(), names_.end(), same);
    if (it == names_.end()) it = names_.insert(names_.end(), Name{name, {}, false, ""});
    it->candidates.push_back(c);
  }
  timer_.start(patience_, [this] { onTimeout(); });
  // Threads start only after names_ is complete, because a lookup finds its entry again by index.
  for (std::size_t i = 0; i < names_.size(); ++i) start(i, loop, lookup);
  reportWhenSettled();
}

NamedCandidates::~NamedCandidates() {
  // Answers still queued on the loop see the null owner and drop out; both run on the loop thread,
  // so no lock is needed.
  shared_->owner = nullptr;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (!names_[i].settled) settle(i, "unresolvable (the connection ended first)");
  }
  reportWhenSettled();
}

void NamedCandidates::start(std::size_t i, EventLoop& loop, const Lookup& lookup) {
  if (i >= kMaxNames) return settle(i, "not looked up: too many names");
  // Counting before checking keeps two callers from sharing the last slot: a previous count of 15
  // takes the sixteenth, while 16 is refused and undone.
  if (running.fetch_add(1) >= kMaxRunning) {
    running.fetch_sub(1);
    return settle(i, "not looked up: too many lookups under way");
  }
  // The thread may outlive this object, so it captures copies and the shared block, never this.
  Error started = startThread([&loop, lookup, shared = shared_, name = names_[i].name, i] {
    auto addresses = lookup(name);
    running.fetch_sub(1);
    loop.post([shared, i, addresses = std::move(addresses)] {
      if (shared->owner != nullptr) shared->owner->onLookup(i, addresses);
    });
  });
  if (started) {
    running.fetch_sub(1);
    settle(i, "not looked up: " + started.text());
  }
}

void NamedCandidates::onLookup(std::size_t i, const Result<std::vector<std::string>>& addresses) {
  if (names_[i].settled) return;
  if (!addresses.ok() || addresses.value().empty()) {
    settle(i, "unresolvable (" + (addresses.ok() ? std::string("no address") : addresses.error().text()) + ")");
    reportWhenSettled();
    return;
  }
  const std::string& address = addresses.value().front();
  std::vector<IceCandidate> resolved = names_[i].candidates;
  for (IceCandidate& c : resolved) c.address = address;
  settle(i, "resolved to " + address);
  found_(std::move(resolved));
  reportWhenSettled();
}

void NamedCandidates::onTimeout() {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (!names_[i].settled) settle(i, "unresolvable (no answer within " + std::to_string(patience_.count()) + " ms)");
  }
  reportWhenSettled();
}

void NamedCandidates::settle(std::size_t i, std::string outcome) {
  names_[i].settled = true;
  names_[i].outcome = std::move(outcome);
}

void NamedCandidates::reportWhenSettled() {
  // With no names there is nothing to tell, and the timer just runs out.
  if (reported_ || names_.empty()) return;
  std::string line = "hidden remote candidates:";
  for (const Name& n : names_) {
    if (!n.settled) return;
    line += (&n == &names_.front() ? " " : "; ") + n.name + " " + n.outcome;
  }
  reported_ = true;
  timer_.cancel();
  diagnostic(line);
}

}  // namespace zb::rtc
