/*
 * A thin front that forwards each call to a Connection, which holds the state and does the work.
 * Results and errors pass through unchanged, so the rules on call order are enforced there and not
 * here.
 */
#include "rtc/peer_connection.h"

#include "rtc/connection.h"

namespace zb::rtc {

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(Api& api, const std::vector<IceServer>& servers) {
  auto c = Connection::create(api.loop(), servers);
  if (!c.ok()) return c.error();
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(c.value())));
}

// Closes explicitly because conn_ is shared: dropping this reference would not end the connection
// while another holder remains. After an earlier close() this is a repeat, which close() must
// tolerate.
PeerConnection::~PeerConnection() { conn_->close(); }

void PeerConnection::onStateChange(std::function<void(PeerState)> fn) { conn_->onStateChange(std::move(fn)); }

void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  conn_->onDataChannel(std::move(fn));
}

Error PeerConnection::setRemoteDescription(const SessionDescription& d) { return conn_->setRemoteDescription(d); }
Result<SessionDescription> PeerConnection::createOffer() { return conn_->createOffer(); }
Result<SessionDescription> PeerConnection::createAnswer() { return conn_->createAnswer(); }
std::shared_ptr<Signal> PeerConnection::gatheringComplete() { return conn_->gatheringComplete(); }
Error PeerConnection::setLocalDescription(const SessionDescription& d) { return conn_->setLocalDescription(d); }
SessionDescription PeerConnection::localDescription() { return conn_->localDescription(); }

Result<std::shared_ptr<DataChannel>> PeerConnection::createDataChannel(const std::string& label) {
  return conn_->createDataChannel(label);
}

Result<CandidatePair> PeerConnection::selectedCandidatePair() { return conn_->selectedCandidatePair(); }
void PeerConnection::close() { conn_->close(); }
std::string PeerConnection::failureReason() { return conn_->failureReason(); }

}  // namespace zb::rtc
