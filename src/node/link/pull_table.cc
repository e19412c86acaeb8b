/*
 * Tracks requests from enter() to their one result. Taking a request out of pending_ under mu_
 * confers the right to fill its mailbox, so a result that comes second is dropped. current_ is
 * kept apart, set by receive() and cleared by endCurrent() or close(), which lets a request stay
 * pending while its file commits.
 */
#include "node/link/pull_table.h"

namespace zb {

Error PullTable::enter(const std::shared_ptr<PullReq>& req) {
  MutexLock g(mu_);
  if (closed_) return codedError("CLOSED", "link closed");
  if (pending_.count(req->chunkID)) return codedError("BUSY", "chunk already requested");
  pending_[req->chunkID] = req;
  return Error();
}

std::shared_ptr<PullReq> PullTable::find(const std::string& chunkId) {
  MutexLock g(mu_);
  auto it = pending_.find(chunkId);
  return it == pending_.end() ? nullptr : it->second;
}

std::shared_ptr<PullReq> PullTable::awaitingHeader(const std::string& chunkId) {
  MutexLock g(mu_);
  auto it = pending_.find(chunkId);
  if (it == pending_.end() || current_ || it->second->in) return nullptr;
  return it->second;
}

bool PullTable::receive(const std::shared_ptr<PullReq>& req, std::shared_ptr<Incoming> in) {
  MutexLock g(mu_);
  auto it = pending_.find(req->chunkID);
  if (closed_ || it == pending_.end() || it->second != req) return false;
  req->in = std::move(in);
  current_ = req;
  return true;
}

std::shared_ptr<PullReq> PullTable::current() {
  MutexLock g(mu_);
  return current_;
}

void PullTable::endCurrent(const std::shared_ptr<PullReq>& req) {
  MutexLock g(mu_);
  if (current_ == req) current_ = nullptr;
}

void PullTable::finish(const std::shared_ptr<PullReq>& req, const Error& result) {
  {
    MutexLock g(mu_);
    auto it = pending_.find(req->chunkID);
    // The pointer is compared as well as the key: a late result for an old request must not take
    // out a newer one for the same chunk.
    if (it == pending_.end() || it->second != req) return;
    pending_.erase(it);
  }
  req->done.put(result);
}

bool PullTable::empty() {
  MutexLock g(mu_);
  return pending_.empty();
}

void PullTable::close(const Error& err) {
  std::map<std::string, std::shared_ptr<PullReq>> failed;
  std::shared_ptr<PullReq> receiving;
  {
    MutexLock g(mu_);
    if (closed_) return;
    closed_ = true;
    // Emptied under the same lock that sets closed_, so enter() cannot add a request that nobody
    // would fail.
    failed.swap(pending_);
    receiving.swap(current_);
  }
  if (receiving && receiving->in) receiving->in->discard();
  for (auto& [chunkId, req] : failed) req->done.put(err);
}

}  // namespace zb
