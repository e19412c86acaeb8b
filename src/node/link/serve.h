// The serving side of the link protocol on "zb-peer-v1".
//
// The pulling node sends only requests, "GET <chunk id> <size> <sha256>
// <permit>". The serving node answers them one at a time in the order
// received: either "DATA <chunk id> <size>" followed by the chunk's bytes in
// binary messages of 16384 bytes (the last one shorter), or "ERR <chunk id>
// <code>" with SIZE, NOT_ALLOWED or MISSING. Ids go out in lower case. A
// request whose answer cannot be completed gets no refusal: the link closes.
//
// Refused requests travel through the link's queue like accepted ones, so
// every answer leaves in request order. Each serve link has one serve task;
// at most two reads of chunk files run at a time in the whole node (the
// server's disk slots). A slot is held for the read of one piece only, never
// while the task waits for room in its link's backlog, so a puller that
// reads slowly or not at all holds up no other link. One that takes nothing
// for kSendStallLimit loses its link ("send stalled", with a log line). The
// send lock is held from the data header to the last chunk message, so
// nothing else of the link comes between them.
//
// Only regular files are served: a chunk name that is a symbolic link, a
// FIFO or anything else (on Windows a reparse point or a device) is refused
// MISSING, with a log line.
//
// Threads: onMessage runs on the stack's message thread, one message at a
// time; serve() is the link's serve task, the only thread that sends on a
// serve link.
#ifndef ZB_NODE_LINK_SERVE_H_
#define ZB_NODE_LINK_SERVE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "node/link/link.h"
#include "platform/file.h"

namespace zb {

inline constexpr std::size_t kChunkMessageBytes = 16384;

// One queued request of a serve link.
struct ServeReq {
  std::string chunkID;  // lower case
  std::int64_t size = 0;
  std::string errCode;  // empty: serve it; else the refusal's code
};

// Reads a request. A text that is not five fields with "GET" and a chunk id
// first is a PROTOCOL error (the link closes); otherwise the request, with
// errCode SIZE for a size that is not an integer within 1..maxChunk and
// NOT_ALLOWED for a permit that key does not vouch for (or no key).
Result<ServeReq> readServeRequest(std::string_view text, std::span<const std::uint8_t> key,
                                  std::int64_t maxChunk);

struct ServeResult {
  std::int64_t sent = 0;  // bytes of the chunk sent
  Error err;              // coded: MISSING, SIZE or CLOSED
};

class ServeLink final : public Link {
 public:
  // key vouches for the permits of the requests.
  ServeLink(Server& srv, std::string id, std::vector<std::uint8_t> key);

  // Body of the link's serve task: answers queued requests until the link
  // closes or a transfer ends with CLOSED. Emits "served" and
  // "serve_refused".
  void serve() EXCLUDES(sendMu_);

 private:
  // Queues each request. Never waits: a full queue (256) closes the link
  // instead. Queued requests do not keep the link busy: a queue that does
  // not move is no activity.
  void onMessage(bool isText, std::string_view bytes) override;

  // Reads chunkId's file piece by piece, each with a disk slot, and sends it
  // under the send lock. A failure after the data header is always CLOSED;
  // a failed chunk send or file read, or a backlog that stalled, also ends
  // the link, closed once the send lock is given back.
  ServeResult serveFile(const std::string& chunkId, std::int64_t size) EXCLUDES(sendMu_);
  // Sends the data header and the chunk's bytes. A failure that must end
  // the link names the reason in endLink, for the caller to act on once the
  // send lock is given back (close takes locks and waits for the stack).
  ServeResult sendChunk(File& file, const std::string& chunkId, std::int64_t size, const char*& endLink)
      REQUIRES(sendMu_);
  // Reads the next piece with a disk slot, which it gives back before
  // returning; false when the link closed while it waited for a slot.
  bool readPiece(File& file, std::vector<char>& buf, std::size_t want, std::size_t& n, Error& readErr);
  // Sends a refusal once the backlog allows; the drain's error, if any.
  Error refuse(const std::string& chunkId, const std::string& code) EXCLUDES(sendMu_);

  const std::vector<std::uint8_t> key_;
  BoundedQueue<ServeReq> queue_{256};  // requests to answer, in order
};

std::shared_ptr<ServeLink> newServeLink(Server& srv, std::string id, std::vector<std::uint8_t> key);

}  // namespace zb

#endif  // ZB_NODE_LINK_SERVE_H_
