#include "node/link/pull.h"

#include <vector>

#include "base/fields.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/thread.h"

namespace zb {

namespace {

void fail(const std::shared_ptr<Link>& l, const std::string& reason) { l->srv.links().evict(*l, reason); }

void onDataHeader(const std::shared_ptr<Link>& l, const ServeReply& r, std::string_view text) {
  std::shared_ptr<PullReq> req;
  bool busy = false;
  {
    std::lock_guard<std::mutex> g(l->mu);
    // Keys are lower case, so an id in another case is not found.
    if (auto it = l->pending.find(r.chunkId); it != l->pending.end()) req = it->second;
    // A request whose bytes all came is committing until its result: a
    // second header for it must not swap the file under the commit.
    busy = l->cur != nullptr || (req && req->in != nullptr);
  }
  if (!req || busy || !r.size || *r.size != req->size) {
    l->srv.logf("link %s: unexpected %q", l->id, text);
    fail(l, "protocol");
    return;
  }
  Server& srv = l->srv;
  Result<std::shared_ptr<Incoming>> in = newIncoming(srv.storageDir, req->chunkID, req->size, srv.maxChunk);
  if (!in.ok()) {
    finishPull(*l, req, in.error());
    fail(l, "cannot store");
    return;
  }
  bool stale = false;
  {
    std::lock_guard<std::mutex> g(l->mu);
    // A close (or a result) that came while the file was being created
    // took the request away; the file is then nobody's.
    auto it = l->pending.find(req->chunkID);
    stale = l->closed || it == l->pending.end() || it->second != req;
    if (!stale) {
      req->in = *in;
      l->cur = req;
    }
  }
  if (stale) (*in)->discard();
}

void onRefusal(const std::shared_ptr<Link>& l, const ServeReply& r) {
  std::shared_ptr<PullReq> req;
  {
    std::lock_guard<std::mutex> g(l->mu);
    if (auto it = l->pending.find(r.chunkId); it != l->pending.end()) req = it->second;
  }
  if (req) finishPull(*l, req, codedError(r.code, "source refused"));
}

void clearCurrent(Link& l, const std::shared_ptr<PullReq>& req) {
  std::lock_guard<std::mutex> g(l.mu);
  if (l.cur == req) l.cur = nullptr;
}

void onChunkBytes(const std::shared_ptr<Link>& l, std::string_view bytes) {
  std::shared_ptr<PullReq> req;
  {
    std::lock_guard<std::mutex> g(l->mu);
    req = l->cur;
  }
  if (!req) {
    fail(l, "data without header");
    return;
  }
  Result<bool> complete = req->in->write(bytes.data(), bytes.size());
  if (!complete.ok()) {
    req->in->discard();
    clearCurrent(*l, req);
    finishPull(*l, req, complete.error());
    fail(l, "protocol");
    return;
  }
  if (!*complete) return;
  clearCurrent(*l, req);
  // Making the file durable takes long; the message thread must not wait.
  Error started = startThread([l, req, in = req->in] {
    finishPull(*l, req, in->commit(AllowedChunk{req->chunkID, req->size, req->sha}));
  });
  if (started) {
    req->in->discard();
    finishPull(*l, req, codedError("IO", wrapError("commit: ", started)));
  }
}

}  // namespace

ServeReply readServeReply(std::string_view text) {
  std::vector<std::string_view> f = splitFields(text);
  ServeReply r;
  if (f.size() == 3 && f[0] == "DATA") {
    r.kind = ServeReply::Kind::Data;
    r.chunkId = f[1];
    r.size = parseDecimal(f[2]);
  } else if (f.size() >= 3 && f[0] == "ERR") {
    r.kind = ServeReply::Kind::Refusal;
    r.chunkId = f[1];
    r.code = f[2];
  }
  return r;
}

Error get(const std::shared_ptr<Link>& l, Signal& abandoned, SteadyTime deadline, const std::string& chunkId,
          std::int64_t size, const std::string& sha256, const std::string& permit) {
  switch (waitAny({&l->opened, &l->dead, &abandoned}, deadline)) {
    case 0:
      break;
    case 1:
      return codedError("CLOSED", "link closed");
    default:
      return codedError("TIMEOUT", "link did not open");
  }
  auto req = std::make_shared<PullReq>();
  req->chunkID = toLowerAscii(chunkId);
  req->size = size;
  req->sha = toLowerAscii(sha256);
  {
    std::lock_guard<std::mutex> g(l->mu);
    if (l->closed) return codedError("CLOSED", "link closed");
    if (l->pending.count(req->chunkID)) return codedError("BUSY", "chunk already requested");
    l->pending[req->chunkID] = req;
  }
  Error sent;
  {
    std::lock_guard<std::mutex> g(l->sendMu);
    std::shared_ptr<LinkChannel> ch = l->channel();
    sent = ch ? ch->sendText(format("GET %s %d %s %s", req->chunkID, size, req->sha, permit))
              : makeError("no channel");
  }
  if (sent) finishPull(*l, req, codedError("CLOSED", wrapError("send: ", sent)));
  if (waitAny({&req->done, &abandoned}, deadline) == 0) return *req->done.peek();
  l->srv.links().evict(*l, "get timeout");
  return codedError("TIMEOUT", "no data in time");
}

void onPullMessage(const std::shared_ptr<Link>& l, bool isText, std::string_view bytes) {
  l->touch();
  if (!isText) {
    onChunkBytes(l, bytes);
    return;
  }
  ServeReply r = readServeReply(bytes);
  if (r.kind == ServeReply::Kind::Data) {
    onDataHeader(l, r, bytes);
  } else if (r.kind == ServeReply::Kind::Refusal) {
    onRefusal(l, r);
  }
}

void finishPull(Link& l, const std::shared_ptr<PullReq>& req, const Error& result) {
  bool removed = false;
  {
    std::lock_guard<std::mutex> g(l.mu);
    auto it = l.pending.find(req->chunkID);
    if (it != l.pending.end() && it->second == req) {
      l.pending.erase(it);
      removed = true;
    }
  }
  if (removed) req->done.put(result);
}

}  // namespace zb
