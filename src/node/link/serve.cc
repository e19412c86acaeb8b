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
void fail(const std::shared_ptr<Link>& l, const std::string& reason) { l->srv.links().evict(*l, reason); }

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
      Error drain;
      {
        // Refusals wait for the backlog like chunk data: a puller that
        // reads nothing must not pile them up in memory.
        std::lock_guard<std::mutex> g(l->sendMu);
        drain = l->waitDrain();
        if (!drain) {
          if (auto ch = l->channel()) ch->sendText(format("ERR %s %s", req->chunkID, code));
        }
      }
      if (drain.code() == "STALLED") {
        srv.logf("link %s: refusal of chunk %s made no progress for %ds; closing", l->id, req->chunkID,
                 kSendStallLimit.count());
        fail(l, "send stalled");
      }
      if (drain) return;
      srv.emit({{"event", "serve_refused"}, {"link_id", l->id}, {"chunk_id", req->chunkID}, {"code", code}});
      continue;
    }
    l->touch();
    srv.emit({{"event", "served"}, {"link_id", l->id}, {"chunk_id", req->chunkID}, {"size", sent}});
  }
}

namespace {

// Reads the next piece of the chunk with a disk slot, which it gives back
// before returning: a puller that is slow to take the piece waits for room
// in its own backlog, never with a slot that other links need. false when
// the link closed while it waited for a slot.
bool readPiece(Link& l, File& file, std::vector<char>& buf, std::size_t want, std::size_t& n, Error& readErr) {
  if (waitAny({&l.dead, &l.srv.diskSlots}) == 0) return false;
  SlotHold slot(l.srv.diskSlots);
  n = readUpTo(file, buf.data(), want, readErr);
  return true;
}

// Sends the data header and the chunk's bytes; the caller holds the send
// lock. A failure that must end the link names the reason in endLink, for
// the caller to act on once the send lock is given back (close takes locks
// and waits for the stack).
ServeResult sendChunk(Link& l, File& file, const std::string& chunkId, std::int64_t size, const char*& endLink) {
  std::shared_ptr<LinkChannel> ch = l.channel();
  std::vector<char> buf(kChunkMessageBytes);
  std::int64_t count = 0;
  bool headerSent = false;
  while (count < size) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(kChunkMessageBytes, size - count));
    Error readErr;
    std::size_t n = 0;
    if (!readPiece(l, file, buf, want, n, readErr)) return {count, codedError("CLOSED", "link closed")};
    if (!headerSent) {
      // After the first read, so that a link that closes while it waits
      // for its first slot has sent nothing.
      if (Error e = ch->sendText(format("DATA %s %d", chunkId, size))) {
        // The serve task stops here; a link left open would keep taking
        // requests that nobody answers.
        endLink = "send failed";
        return {0, codedError("CLOSED", wrapError("send: ", e))};
      }
      headerSent = true;
    }
    if (n > 0) {
      if (Error e = l.waitDrain()) {
        if (e.code() == "STALLED") {
          l.srv.logf("link %s: sending chunk %s made no progress for %ds (%d of %d bytes sent); closing", l.id,
                     chunkId, kSendStallLimit.count(), count, size);
          endLink = "send stalled";
          return {count, codedError("CLOSED", e)};
        }
        return {count, e};
      }
      if (Error e = ch->sendBytes(buf.data(), n)) {
        endLink = "send failed";
        return {count, codedError("CLOSED", wrapError("send: ", e))};
      }
      count += static_cast<std::int64_t>(n);
      l.touch();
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
  if (!file.ok()) {
    // Only what the node itself stored is served; a name that someone made
    // something else is worth a word.
    if (file.error().code() == kNotRegularFile) {
      l.srv.logf("link %s: chunk %s is not served: %v", l.id, chunkId, file.error());
    }
    return {0, codedError("MISSING", wrapError("open: ", file.error()))};
  }
  Result<std::int64_t> onDisk = file->size();
  if (!onDisk.ok() || *onDisk != size) return {0, codedError("SIZE", "size on disk differs")};
  const char* endLink = nullptr;
  ServeResult r;
  {
    std::lock_guard<std::mutex> sending(l.sendMu);
    r = sendChunk(l, *file, chunkId, size, endLink);
  }
  if (endLink != nullptr) fail(l.shared_from_this(), endLink);
  return r;
}

}  // namespace zb
