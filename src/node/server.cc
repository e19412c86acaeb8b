/*
 * Builds the node's shared record and writes its event lines whole, one at a time.
 */
#include "node/server.h"

namespace zb {

Server::Server(std::string dir, std::string sec, int outFd, int logFd, const Clock& c)
    : storageDir(std::move(dir)), secret(std::move(sec)), clock(c), out_(outFd), log_(logFd, "[p2p] ") {}

void Server::emit(const Event& e) {
  // Formatted before outMu_ is taken, so the lock is held only for the write.
  std::string line = eventLine(e);
  MutexLock g(outMu_);
  out_.Write(line);
}

std::unique_ptr<Server> newServer(std::string storageDir, std::string secret, int outFd, int logFd,
                                  const Clock& clock) {
  return std::make_unique<Server>(std::move(storageDir), std::move(secret), outFd, logFd, clock);
}

}  // namespace zb
