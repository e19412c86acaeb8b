/*
 * Wraps a stack connection as a Peer by passing each call straight through, adding no state or
 * locking of its own.
 */
#include "node/peer.h"

#include "rtc/peer_connection.h"

namespace zb {

namespace {

class RtcPeer final : public Peer {
 public:
  explicit RtcPeer(std::shared_ptr<rtc::PeerConnection> pc) : pc_(std::move(pc)) {}

  void onStateChange(std::function<void(rtc::PeerState)> fn) override { pc_->onStateChange(std::move(fn)); }
  Error setRemoteDescription(const rtc::SessionDescription& d) override { return pc_->setRemoteDescription(d); }
  Result<rtc::CandidatePair> selectedCandidatePair() override { return pc_->selectedCandidatePair(); }
  std::string failureReason() override { return pc_->failureReason(); }
  void close() override { pc_->close(); }

 private:
  // Set once and dereferenced without a check, so adaptPeer() needs a non-null connection; its
  // thread guarantees are those of the connection itself.
  const std::shared_ptr<rtc::PeerConnection> pc_;
};

}  // namespace

std::shared_ptr<Peer> adaptPeer(std::shared_ptr<rtc::PeerConnection> pc) {
  return std::make_shared<RtcPeer>(std::move(pc));
}

}  // namespace zb
