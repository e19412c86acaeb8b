#include "node/link/serve.h"

#include <vector>

#include "base/fields.h"
#include "base/format.h"
#include "base/hex.h"
#include "node/store/chunk_id.h"
#include "node/store/permit.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace zb {

namespace {

// Ends a link from the protocol's side: whatever the removal found, this
// link is closed.
void fail(const std::shared_ptr<Link>& l, const std::string& reason) {
  removeLink(l->srv, l->id, l.get());
  l->close(reason);
}

// Fills buf from the file until want bytes are in or the file ends or
// fails; returns how many are in and why it stopped early, if it did.
std::size_t readUpTo(File& f, char* buf, std::size_t want, Error& why) {
  std::size_t n = 0;
  while (n < want) {
    Result<std::size_t> got = f.read(buf + n, want - n);
    if (!got.ok()) {
      why = got.error();
      break;
    }
    if (*got == 0) {
      why = makeError("file ended early");
      break;
    }
    n += *got;
  }
  return n;
}

}  // namespace

Result<ServeReq> readServeRequest(std::string_view text, std::span<const std::uint8_t> key,
                                  std::int64_t maxChunk) {
  std::vector<std::string_view> f = splitFields(text);
  if (f.size() != 5 || f[0] != "GET" || !isChunkId(f[1])) return codedError("PROTOCOL", "malformed request");
  ServeReq r{toLowerAscii(f[1]), 0, ""};
  std::optional<std::int64_t> size = parseDecimal(f[2]);
  if (size) r.size = *size;
  if (!size || *size <= 0 || *size > maxChunk) {
    r.errCode = "SIZE";
  } else if (!permitValid(key, r.chunkID, r.size, f[3], f[4])) {
    r.errCode = "NOT_ALLOWED";
  }
  return r;
}

void onServeMessage(const std::shared_ptr<Link>& l, bool isText, std::string_view bytes) {
  l->touch();
  if (!isText) {
    fail(l, "unexpected bytes");
    return;
  }
  Result<ServeReq> req = readServeRequest(bytes, l->key, l->srv.maxChunk);
  if (!req.ok()) {
    fail(l, "protocol");
    return;
  }
  if (!l->queue.put(std::move(*req))) fail(l, "queue overflow");
}

void serveLoop(std::shared_ptr<Link> l) {
  Server& srv = l->srv;
  for (;;) {
    // A closed link stops at once, even with requests still queued.
    if (waitAny({&l->dead, &l->queue}) == 0) return;
    std::optional<ServeReq> req = l->queue.take();
    if (!req) continue;
    std::string code = req->errCode;
    std::int64_t sent = 0;
    if (code.empty()) {
      ServeResult r = serveFile(*l, req->chunkID, req->size);
      sent = r.sent;
      code = r.err.code();
    }
    if (code == "CLOSED") return;
    if (!code.empty()) {
      {
        // Refusals wait for the backlog like chunk data: a puller that
        // reads nothing must not pile them up in memory.
        std::lock_guard<std::mutex> g(l->sendMu);
        if (l->waitDrain()) return;
        if (auto ch = l->channel()) ch->sendText(format("ERR %s %s", req->chunkID, code));
      }
      srv.emit({{"event", "serve_refused"}, {"link_id", l->id}, {"chunk_id", req->chunkID}, {"code", code}});
      continue;
    }
    l->touch();
    srv.emit({{"event", "served"}, {"link_id", l->id}, {"chunk_id", req->chunkID}, {"size", sent}});
  }
}

namespace {

// Sends the data header and the chunk's bytes; the caller holds the send
// lock and a disk slot. A failure that must end the link names the reason
// in endLink, for the caller to act on once the send lock is given back
// (close takes locks and waits for the stack).
ServeResult sendChunk(Link& l, File& file, const std::string& chunkId, std::int64_t size, const char*& endLink) {
  std::shared_ptr<LinkChannel> ch = l.channel();
  if (Error e = ch->sendText(format("DATA %s %d", chunkId, size))) {
    // The serve task stops here; a link left open would keep taking
    // requests that nobody answers.
    endLink = "send failed";
    return {0, codedError("CLOSED", wrapError("send: ", e))};
  }
  std::vector<char> buf(kChunkMessageBytes);
  std::int64_t count = 0;
  while (count < size) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(kChunkMessageBytes, size - count));
    Error readErr;
    std::size_t n = readUpTo(file, buf.data(), want, readErr);
    if (n > 0) {
      if (Error e = l.waitDrain()) return {count, e};
      if (Error e = ch->sendBytes(buf.data(), n)) {
        endLink = "send failed";
        return {count, codedError("CLOSED", wrapError("send: ", e))};
      }
      count += static_cast<std::int64_t>(n);
    }
    if (readErr) {
      endLink = "read failed";
      return {count, codedError("CLOSED", wrapError("read: ", readErr))};
    }
  }
  return {count, Error()};
}

}  // namespace

ServeResult serveFile(Link& l, const std::string& chunkId, std::int64_t size) {
  Result<File> file = File::openRead(joinPath(l.srv.storageDir, chunkId + ".bin"));
  if (!file.ok()) return {0, codedError("MISSING", wrapError("open: ", file.error()))};
  Result<std::int64_t> onDisk = file->size();
  if (!onDisk.ok() || *onDisk != size) return {0, codedError("SIZE", "size on disk differs")};
  if (waitAny({&l.dead, &l.srv.diskSlots}) == 0) return {0, codedError("CLOSED", "link closed")};
  const char* endLink = nullptr;
  ServeResult r;
  {
    // Leaving gives back the send lock, then the disk slot.
    SlotHold slot(l.srv.diskSlots);
    std::lock_guard<std::mutex> sending(l.sendMu);
    r = sendChunk(l, *file, chunkId, size, endLink);
  }
  if (endLink != nullptr) fail(l.shared_from_this(), endLink);
  return r;
}

}  // namespace zb
