// The pulling side of the link protocol (serve.h has the messages).
//
// get() enters a request in the link's table (pull_table.h), sends "GET" and
// waits for the request's one result. The serving node's "DATA" header makes
// the request current and opens its temporary file; the binary messages that
// follow go into that file, and the one that completes it starts a commit
// task, which checks size and SHA-256, makes the file durable under its
// final name and delivers the result. An "ERR" refusal delivers the peer's
// code. Anything that breaks the protocol ends the whole link, which fails
// every pending request with CLOSED and discards the chunk being received.
//
// Threads: get() runs on control-API handler threads, several at once on one
// link for different chunks. onMessage() runs on the stack's message
// thread, one message at a time. Neither holds a lock across a file
// operation, a log line, a registry operation or close; get() holds the send
// lock across its one request only.
#ifndef ZB_NODE_LINK_PULL_H_
#define ZB_NODE_LINK_PULL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "node/link/link.h"
#include "node/link/pull_table.h"

namespace zb {

class PullLink final : public Link {
 public:
  PullLink(Server& srv, std::string id);

  // Fetches one chunk; success means it is stored under its final name. The
  // caller has checked the chunk id, the size (1..maxChunk) and the SHA-256
  // length. Both waits (for the channel to open, then for the result) end at
  // deadline or when abandoned is raised, as a timeout: TIMEOUT "link did
  // not open" leaves the link as it is, TIMEOUT "no data in time" ends the
  // link with reason "get timeout". Other failures: CLOSED, BUSY (the chunk
  // is already pending on this link), the peer's refusal code with "source
  // refused", and the store's codes.
  Error get(Signal& abandoned, SteadyTime deadline, const std::string& chunkId, std::int64_t size,
            const std::string& sha256, const std::string& permit) EXCLUDES(sendMu_);

 private:
  // The link is busy, never idle, while a request is pending: its get has a
  // deadline of its own.
  bool busy() override;
  // Fails every pending request with CLOSED "link closed: <reason>" and
  // discards the chunk being received.
  void onClose(const std::string& reason) override;
  void onMessage(bool isText, std::string_view bytes) override;

  void onDataHeader(const std::string& chunkId, std::optional<std::int64_t> size, std::string_view text);
  void onRefusal(const std::string& chunkId, const std::string& code);
  void onChunkBytes(std::string_view bytes);

  PullTable requests_;
};

std::shared_ptr<PullLink> newPullLink(Server& srv, std::string id);

// A text message of the serving node as the pulling side reads it: a data
// header "DATA <chunk id> <size>", a refusal "ERR <chunk id> <code>" (more
// fields are ignored), or anything else, which the link ignores. The id is
// kept as sent; size is nullopt when its field is not a decimal integer.
struct ServeReply {
  enum class Kind { Data, Refusal, Other };
  Kind kind = Kind::Other;
  std::string chunkId;
  std::optional<std::int64_t> size;  // Data only
  std::string code;                  // Refusal only
};
ServeReply readServeReply(std::string_view text);

}  // namespace zb

#endif  // ZB_NODE_LINK_PULL_H_
