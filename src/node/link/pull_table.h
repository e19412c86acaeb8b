// The outstanding requests of a pull link: at most one per chunk id, and at
// most one of them, the current one, whose bytes are arriving. The pulling
// side (pull.h) enters a request when its get sends "GET", makes it current
// on the serving node's data header, and takes it out when it delivers the
// request's one result. Closing the table fails every request at once.
//
// Threads and locks: every operation may be called from any thread. The
// table's lock guards the requests, the current one and the closed flag, and
// a request's file is given to it under the lock; it is a leaf, held for
// bookkeeping only, never while a file is discarded or a result delivered.
// The link registry's lock may be held when it is taken (the janitor asks
// whether the link is busy).
#ifndef ZB_NODE_LINK_PULL_TABLE_H_
#define ZB_NODE_LINK_PULL_TABLE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/sync.h"
#include "node/store/store.h"

namespace zb {

// One outstanding request of a pull link.
struct PullReq {
  std::string chunkID;  // lower case; its key in the table
  std::int64_t size = 0;
  std::string sha;  // lower case
  // The temporary file, from the accepted data header on. Written once, by
  // receive() before the request becomes current; read by the message
  // thread once it is, by close (once it took the request as current) and
  // by the commit task.
  std::shared_ptr<Incoming> in;
  Mailbox<Error> done;  // the one result; success means stored
};

class PullTable {
 public:
  PullTable() = default;
  PullTable(const PullTable&) = delete;
  PullTable& operator=(const PullTable&) = delete;

  // Enters req under its chunk id: CLOSED "link closed" once the table is
  // closed, BUSY "chunk already requested" when the chunk is pending.
  Error enter(const std::shared_ptr<PullReq>& req) EXCLUDES(mu_);
  // The pending request for chunkId; null when there is none.
  std::shared_ptr<PullReq> find(const std::string& chunkId) EXCLUDES(mu_);
  // The pending request for chunkId when it may take a data header: no
  // chunk's bytes are arriving, and it has no file yet (a request whose
  // bytes all came is committing until its result, and a second header must
  // not swap the file under the commit). Null otherwise.
  std::shared_ptr<PullReq> awaitingHeader(const std::string& chunkId) EXCLUDES(mu_);
  // Gives req its file and makes it current. False, with nothing changed,
  // when req is no longer pending (a result or a close came first); the file
  // is then the caller's to discard.
  bool receive(const std::shared_ptr<PullReq>& req, std::shared_ptr<Incoming> in) EXCLUDES(mu_);
  // The request whose bytes are arriving; null when there is none.
  std::shared_ptr<PullReq> current() EXCLUDES(mu_);
  // Ends the arrival of req's bytes, when it is current.
  void endCurrent(const std::shared_ptr<PullReq>& req) EXCLUDES(mu_);
  // Delivers result to req when it is still pending, taking it out;
  // otherwise the result is dropped. Each request gets at most one result.
  void finish(const std::shared_ptr<PullReq>& req, const Error& result) EXCLUDES(mu_);
  // Whether any request is pending.
  bool empty() EXCLUDES(mu_);
  // Closes the table once: discards the current request's file and fails
  // every pending request with err. Later calls do nothing.
  void close(const Error& err) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::map<std::string, std::shared_ptr<PullReq>> pending_ GUARDED_BY(mu_);
  std::shared_ptr<PullReq> current_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;  // pending_ and current_ stay empty once set
};

}  // namespace zb

#endif  // ZB_NODE_LINK_PULL_TABLE_H_
