#include "node/server.h"

namespace zb {

Server::Server(std::string dir, std::string sec, int outFd, int logFd, const Clock& c)
    : storageDir(std::move(dir)), secret(std::move(sec)), out(outFd), log(logFd, "[p2p] "), clock(c) {}

void Server::emit(const Event& e) {
  std::string line = eventLine(e);
  std::lock_guard<std::mutex> g(outMu);
  out.Write(line);
}

std::unique_ptr<Server> newServer(std::string storageDir, std::string secret, int outFd, int logFd,
                                  const Clock& clock) {
  return std::make_unique<Server>(std::move(storageDir), std::move(secret), outFd, logFd, clock);
}

}  // namespace zb
