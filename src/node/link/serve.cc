#include "node/link/serve.h"

#include <vector>

#include "base/fields.h"
#include "base/format.h"
#include "base/hex.h"
#include "node/server.h"
#include "node/store/chunk_id.h"
#include "node/store/permit.h"
#include "platform/fs.h"

namespace zb {

namespace {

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

ServeLink::ServeLink(Server& s, std::string linkId, std::vector<std::uint8_t> key)
    : Link(s, std::move(linkId), "serve"), key_(std::move(key)) {}

std::shared_ptr<ServeLink> newServeLink(Server& srv, std::string id, std::vector<std::uint8_t> key) {
  return std::make_shared<ServeLink>(srv, std::move(id), std::move(key));
}

void ServeLink::onMessage(bool isText, std::string_view bytes) {
  touch();
  if (!isText) {
    fail("unexpected bytes");
    return;
  }
  Result<ServeReq> req = readServeRequest(bytes, key_, srv.maxChunk);
  if (!req.ok()) {
    fail("protocol");
    return;
  }
  if (!queue_.put(std::move(*req))) fail("queue overflow");
}

void ServeLink::serve() {
  for (;;) {
    // A closed link stops at once, even with requests still queued.
    if (waitAny({&dead(), &queue_}) == 0) return;
    std::optional<ServeReq> req = queue_.take();
    if (!req) continue;
    std::string code = req->errCode;
    std::int64_t sent = 0;
    if (code.empty()) {
      ServeResult r = serveFile(req->chunkID, req->size);
      sent = r.sent;
      code = r.err.code();
    }
    if (code == "CLOSED") return;
    if (!code.empty()) {
      Error drain = refuse(req->chunkID, code);
      if (drain.code() == "STALLED") {
        srv.logf("link %s: refusal of chunk %s made no progress for %ds; closing", id, req->chunkID,
                 kSendStallLimit.count());
        fail("send stalled");
      }
      if (drain) return;
      srv.emit({{"event", "serve_refused"}, {"link_id", id}, {"chunk_id", req->chunkID}, {"code", code}});
      continue;
    }
    touch();
    srv.emit({{"event", "served"}, {"link_id", id}, {"chunk_id", req->chunkID}, {"size", sent}});
  }
}

Error ServeLink::refuse(const std::string& chunkId, const std::string& code) {
  // Refusals wait for the backlog like chunk data: a puller that reads
  // nothing must not pile them up in memory.
  MutexLock sending(sendMu_);
  Error drain = waitDrain();
  if (!drain) sendText(format("ERR %s %s", chunkId, code));
  return drain;
}

bool ServeLink::readPiece(File& file, std::vector<char>& buf, std::size_t want, std::size_t& n, Error& readErr) {
  // A puller that is slow to take the piece makes this link wait for room
  // in its own backlog, never with a slot that other links need.
  if (waitAny({&dead(), &srv.diskSlots}) == 0) return false;
  SlotHold slot(srv.diskSlots);
  n = readUpTo(file, buf.data(), want, readErr);
  return true;
}

ServeResult ServeLink::sendChunk(File& file, const std::string& chunkId, std::int64_t size, const char*& endLink) {
  std::vector<char> buf(kChunkMessageBytes);
  std::int64_t count = 0;
  bool headerSent = false;
  while (count < size) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(kChunkMessageBytes, size - count));
    Error readErr;
    std::size_t n = 0;
    if (!readPiece(file, buf, want, n, readErr)) return {count, codedError("CLOSED", "link closed")};
    if (!headerSent) {
      // After the first read, so that a link that closes while it waits
      // for its first slot has sent nothing.
      if (Error e = sendText(format("DATA %s %d", chunkId, size))) {
        // The serve task stops here; a link left open would keep taking
        // requests that nobody answers.
        endLink = "send failed";
        return {0, codedError("CLOSED", wrapError("send: ", e))};
      }
      headerSent = true;
    }
    if (n > 0) {
      if (Error e = waitDrain()) {
        if (e.code() == "STALLED") {
          srv.logf("link %s: sending chunk %s made no progress for %ds (%d of %d bytes sent); closing", id, chunkId,
                   kSendStallLimit.count(), count, size);
          endLink = "send stalled";
          return {count, codedError("CLOSED", e)};
        }
        return {count, e};
      }
      if (Error e = sendBytes(buf.data(), n)) {
        endLink = "send failed";
        return {count, codedError("CLOSED", wrapError("send: ", e))};
      }
      count += static_cast<std::int64_t>(n);
      touch();
    }
    if (readErr) {
      endLink = "read failed";
      return {count, codedError("CLOSED", wrapError("read: ", readErr))};
    }
  }
  return {count, Error()};
}

ServeResult ServeLink::serveFile(const std::string& chunkId, std::int64_t size) {
  Result<File> file = File::openRead(joinPath(srv.storageDir, chunkId + ".bin"));
  if (!file.ok()) {
    // Only what the node itself stored is served; a name that someone made
    // something else is worth a word.
    if (file.error().code() == kNotRegularFile) {
      srv.logf("link %s: chunk %s is not served: %v", id, chunkId, file.error());
    }
    return {0, codedError("MISSING", wrapError("open: ", file.error()))};
  }
  Result<std::int64_t> onDisk = file->size();
  if (!onDisk.ok() || *onDisk != size) return {0, codedError("SIZE", "size on disk differs")};
  const char* endLink = nullptr;
  ServeResult r;
  {
    MutexLock sending(sendMu_);
    r = sendChunk(*file, chunkId, size, endLink);
  }
  if (endLink != nullptr) fail(endLink);
  return r;
}

}  // namespace zb
