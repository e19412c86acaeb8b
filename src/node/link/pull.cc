/*
 * Fetches chunks by pairing blocked get() calls with the replies that onMessage() dispatches. The
 * two sides meet in requests_: get() enters a request and waits on its done mailbox, while the
 * message handlers look the request up and end it through finish(). Where a store error also ends
 * the link, finish() comes before fail(), so that the waiting get() receives that error and not
 * the general CLOSED.
 */
#include "node/link/pull.h"

#include <vector>

#include "base/fields.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/thread.h"
#include "node/server.h"

namespace zb {

PullLink::PullLink(Server& s, std::string linkId) : Link(s, std::move(linkId), "pull") {}

std::shared_ptr<PullLink> newPullLink(Server& srv, std::string id) {
  return std::make_shared<PullLink>(srv, std::move(id));
}

ServeReply readServeReply(std::string_view text) {
  std::vector<std::string_view> f = splitFields(text);
  ServeReply r;
  // A header needs exactly three fields: "DATA c1 40000 x" stays Other and is ignored. A size that
  // does not parse still gives Data, so onDataHeader ends the link over it.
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

Error PullLink::get(Signal& abandoned, SteadyTime deadline, const std::string& chunkId, std::int64_t size,
                    const std::string& sha256, const std::string& permit) {
  switch (waitAny({&opened(), &dead(), &abandoned}, deadline)) {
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
  // Entered before the send, so that a reply arriving at once finds the request.
  if (Error e = requests_.enter(req)) return e;
  Error sent;
  {
    MutexLock sending(sendMu_);
    sent = sendText(format("GET %s %d %s %s", req->chunkID, size, req->sha, permit));
  }
  // The failure goes through the mailbox: the wait below then returns with this error, or with one
  // that a close delivered first.
  if (sent) requests_.finish(req, codedError("CLOSED", wrapError("send: ", sent)));
  if (waitAny({&req->done, &abandoned}, deadline) == 0) return *req->done.peek();
  // Ending the link also takes the request out of the table; other gets pending on it fail with
  // CLOSED.
  fail("get timeout");
  return codedError("TIMEOUT", "no data in time");
}

bool PullLink::busy() { return !requests_.empty(); }

void PullLink::onClose(const std::string& reason) {
  requests_.close(codedError("CLOSED", format("link closed: %s", reason)));
}

void PullLink::onMessage(bool isText, std::string_view bytes) {
  touch();
  if (!isText) {
    onChunkBytes(bytes);
    return;
  }
  ServeReply r = readServeReply(bytes);
  if (r.kind == ServeReply::Kind::Data) {
    onDataHeader(r.chunkId, r.size, bytes);
  } else if (r.kind == ServeReply::Kind::Refusal) {
    onRefusal(r.chunkId, r.code);
  }
}

void PullLink::onDataHeader(const std::string& chunkId, std::optional<std::int64_t> size, std::string_view text) {
  // Keys are lower case, so an id in another case is not found.
  std::shared_ptr<PullReq> req = requests_.awaitingHeader(chunkId);
  if (!req || !size || *size != req->size) {
    srv.logf("link %s: unexpected %q", id, text);
    fail("protocol");
    return;
  }
  Result<std::shared_ptr<Incoming>> in = newIncoming(srv.storageDir, req->chunkID, req->size, srv.maxChunk);
  if (!in.ok()) {
    requests_.finish(req, in.error());
    fail("cannot store");
    return;
  }
  // A close (or a result) that came while the file was being created took
  // the request away; the file is then nobody's.
  if (!requests_.receive(req, *in)) (*in)->discard();
}

void PullLink::onRefusal(const std::string& chunkId, const std::string& code) {
  if (std::shared_ptr<PullReq> req = requests_.find(chunkId)) {
    requests_.finish(req, codedError(code, "source refused"));
  }
}

void PullLink::onChunkBytes(std::string_view bytes) {
  std::shared_ptr<PullReq> req = requests_.current();
  if (!req) {
    fail("data without header");
    return;
  }
  Result<bool> complete = req->in->write(bytes.data(), bytes.size());
  if (!complete.ok()) {
    req->in->discard();
    requests_.endCurrent(req);
    requests_.finish(req, complete.error());
    fail("protocol");
    return;
  }
  // For 40000 bytes arriving as 16384, 16384 and 7232, the first two writes return here and the
  // third goes on to the commit.
  if (!*complete) return;
  // Done before the commit starts, so that a close no longer discards the file under it and
  // another chunk's header can be accepted. The request stays pending until finish().
  requests_.endCurrent(req);
  // Making the file durable takes long; the message thread must not wait.
  // The task holds the link, whose table delivers the result.
  auto self = std::static_pointer_cast<PullLink>(shared_from_this());
  Error started = startThread([self, req, in = req->in] {
    self->requests_.finish(req, in->commit(AllowedChunk{req->chunkID, req->size, req->sha}));
  });
  if (started) {
    req->in->discard();
    requests_.finish(req, codedError("IO", wrapError("commit: ", started)));
  }
}

}  // namespace zb
