// The node's table of upload sessions, or of peer links, by id: what the
// agent can reach by name, and what the janitor sweeps. A registry holds at
// most its cap of entries.
//
// T has a `const std::string id` and a `close(reason)` that runs once however
// often it is called. Ownership is shared: an entry taken out of the
// registry lives on with whoever still holds it.
//
// Who closes: every ender takes the entry out first, and of several enders
// racing for one entry exactly one finds it (removeAndClose, takeIf); that
// one closes it. A removal made on an entry's own behalf names the entry
// (`only`), so that a late report never takes out a newer entry registered
// under the same id. An ender that knows the entry must end whoever else
// ends it uses evict.
//
// Threads and locks: every operation may be called from any thread. The
// registry's lock guards the table and nothing else. It is taken before an
// entry's own locks: takeIf's predicate runs under it and may take them (an
// entry's idle time). It is never held while an entry is closed, and no
// operation is called with it held, so the predicate must not call back
// into the registry.
#ifndef ZB_NODE_REGISTRY_H_
#define ZB_NODE_REGISTRY_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace zb {

// What a registry made of an entry offered to it: taken when error is
// empty, else turned away with the agent's words for why — "<noun> exists"
// when its id is registered (whatever the count), otherwise "too many
// <noun>s" with full set. Plain errors without a code.
struct Admission {
  Error error;
  bool full = false;
};

template <typename T>
class Registry {
 public:
  // noun names an entry in refusals; cap is the most entries held at once.
  Registry(std::string noun, int cap) : noun_(std::move(noun)), cap_(cap) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers entry under its id, unless it is turned away (the registry
  // is then unchanged).
  Admission add(std::shared_ptr<T> entry) EXCLUDES(mu_) {
    const std::string& id = entry->id;
    MutexLock g(mu_);
    Admission a = admitsLocked(id);
    if (!a.error) entries_[id] = std::move(entry);
    return a;
  }

  // What add() would make of an entry under id at this moment, without
  // adding one.
  Admission admits(const std::string& id) EXCLUDES(mu_) {
    MutexLock g(mu_);
    return admitsLocked(id);
  }

  // The entry registered under id; null when there is none.
  std::shared_ptr<T> find(const std::string& id) EXCLUDES(mu_) {
    MutexLock g(mu_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second;
  }

  std::size_t size() EXCLUDES(mu_) {
    MutexLock g(mu_);
    return entries_.size();
  }

  // Takes the entry under id out and returns it; with `only`, only when
  // it is that very object. Null when nothing was taken out.
  std::shared_ptr<T> remove(const std::string& id, const T* only = nullptr) EXCLUDES(mu_) {
    MutexLock g(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || (only != nullptr && it->second.get() != only)) return nullptr;
    std::shared_ptr<T> out = std::move(it->second);
    entries_.erase(it);
    return out;
  }

  // Takes out every entry for which due(entry) holds and returns them, for
  // the caller to close. due runs under the registry's lock.
  template <typename Pred>
  std::vector<std::shared_ptr<T>> takeIf(Pred due) EXCLUDES(mu_) {
    std::vector<std::shared_ptr<T>> taken;
    MutexLock g(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (due(*it->second)) {
        taken.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }

  // remove(id, only), then closes what it took out with reason. False when
  // nothing was taken out: then it closes nothing, since whoever took the
  // entry out closes it.
  bool removeAndClose(const std::string& id, const std::string& reason, const T* only = nullptr)
      EXCLUDES(mu_) {
    std::shared_ptr<T> taken = remove(id, only);
    if (taken) taken->close(reason);
    return taken != nullptr;
  }

  // Takes entry out if it is the one registered under its id, and closes
  // it with reason either way: for an ender that must end the entry now (a
  // broken protocol, a failed setup, a wait out of time), whether or not
  // another ender got to the registry first.
  void evict(T& entry, const std::string& reason) EXCLUDES(mu_) {
    remove(entry.id, &entry);
    entry.close(reason);
  }

 private:
  Admission admitsLocked(const std::string& id) REQUIRES(mu_) {
    if (entries_.count(id)) return {makeError(noun_ + " exists"), false};
    if (static_cast<int>(entries_.size()) >= cap_) return {makeError("too many " + noun_ + "s"), true};
    return {};
  }

  const std::string noun_;
  const int cap_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<T>> entries_ GUARDED_BY(mu_);
};

}  // namespace zb

#endif  // ZB_NODE_REGISTRY_H_
