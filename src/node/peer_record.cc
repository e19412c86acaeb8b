/*
 * Settles the race between setPeer() and close() through closing_, which both read under mu_:
 * either close() finds the stored connection and closes it, or setPeer() finds closing_ set and
 * closes its own.
 */
#include "node/peer_record.h"

#include "node/server.h"

namespace zb {

PeerRecord::PeerRecord(Server& s, std::string recordId)
    : id(std::move(recordId)), srv(s), lastSeen_(s.clock.steadyNow()) {}

void PeerRecord::touch() {
  MutexLock g(mu_);
  lastSeen_ = srv.clock.steadyNow();
}

std::chrono::nanoseconds PeerRecord::idleFor() {
  if (busy()) return std::chrono::nanoseconds(0);
  MutexLock g(mu_);
  return srv.clock.steadyNow() - lastSeen_;
}

bool PeerRecord::setPeer(std::shared_ptr<Peer> pc) {
  {
    MutexLock g(mu_);
    if (!closing_) {
      peer_ = std::move(pc);
      return true;
    }
  }
  pc->close();
  return false;
}

std::shared_ptr<Peer> PeerRecord::peer() {
  MutexLock g(mu_);
  return peer_;
}

void PeerRecord::close(const std::string& reason) {
  std::shared_ptr<Peer> pc;
  {
    MutexLock g(mu_);
    if (closing_) return;
    closing_ = true;
    // Copied, not moved, so peer() still returns the connection after the end.
    pc = peer_;
  }
  closed_.raise();
  onClose(reason);
  if (pc) pc->close();
  afterClose();
}

}  // namespace zb
