/*
 * Steps one connection through a single offer and answer. Our offer goes createOffer, applyLocal,
 * then applyRemote with the peer's answer; a peer's offer goes applyRemote, createAnswer,
 * applyLocal. Creating a description only stores a copy and leaves the state alone. Applying one
 * moves the state, and the checks come before the first change, so a refused call alters nothing.
 */
#include "rtc/signaling.h"

namespace zb::rtc {

namespace {

const char* stateName(int s) {
  // Indexed by the numeric value of State, so the order must follow that enum.
  static const char* const kNames[] = {"stable", "have-local-offer", "have-remote-offer"};
  return kNames[s];
}

}  // namespace

Result<Signaling::Kind> Signaling::applyRemote(const SessionDescription& d) {
  if (d.type == "rollback") return makeError("rollback is not supported");
  if (d.type == "pranswer") return makeError("provisional answers are not supported");
  if (d.type != "offer" && d.type != "answer") {
    return makeError(d.type.empty() ? "session description has no type"
                                    : "unknown session description type \"" + d.type + "\"");
  }
  bool offer = d.type == "offer";
  if (offer && negotiated_) return makeError("renegotiation is not supported");
  State expected = offer ? State::Stable : State::HaveLocalOffer;
  if (state_ != expected) {
    return makeError(std::string("cannot apply a remote ") + d.type + " in signalling state " +
                     stateName(static_cast<int>(state_)));
  }
  auto parsed = parseDescription(d.sdp);
  if (!parsed.ok()) return parsed.error();
  // actpass leaves the choice to the other side, which only an offer can do; in an answer it would
  // leave the DTLS roles unsettled.
  if (!offer && parsed->setup == DtlsSetup::ActPass) {
    return makeError("an answer must say a=setup:active or a=setup:passive");
  }
  remote_ = std::move(parsed.value());
  if (offer) {
    state_ = State::HaveRemoteOffer;
    // We take the client role unless the offerer claims it: actpass or passive makes us the
    // client, active the server.
    dtlsClient_ = remote_->setup != DtlsSetup::Active;
    return Kind::Offer;
  }
  state_ = State::Stable;
  negotiated_ = true;
  dtlsClient_ = remote_->setup == DtlsSetup::Passive;
  return Kind::Answer;
}

Result<SessionDescription> Signaling::createOffer(const Describe& ours) {
  if (negotiated_) return makeError("renegotiation is not supported");
  if (state_ == State::HaveRemoteOffer) {
    return makeError("cannot create an offer in signalling state have-remote-offer");
  }
  LocalDescription l = ours(DtlsSetup::ActPass);
  // One section with mid "0", in the current spelling; l.dataSection has to be 0 to match.
  l.sections = {dataSectionLine("0", false, l.sctpPort)};
  createdOffer_ = l;
  return SessionDescription{"offer", writeDescription(l)};
}

Result<SessionDescription> Signaling::createAnswer(const Describe& ours) {
  if (state_ != State::HaveRemoteOffer) {
    return makeError(std::string("cannot create an answer in signalling state ") +
                     stateName(static_cast<int>(state_)));
  }
  LocalDescription l = ours(dtlsClient_ ? DtlsSetup::Active : DtlsSetup::Passive);
  // The offer's sections are echoed so that the answer lines up with them one for one.
  l.sections = remote_->sections;
  l.dataSection = remote_->dataSection;
  l.bundled = remote_->bundled;
  l.legacySctp = remote_->legacySctp;
  createdAnswer_ = l;
  return SessionDescription{"answer", writeDescription(l)};
}

Result<Signaling::Kind> Signaling::applyLocal(const SessionDescription& d) {
  bool offer = d.type == "offer";
  if (!offer && d.type != "answer") {
    return makeError("cannot apply a local description of type \"" + d.type + "\"");
  }
  State expected = offer ? State::Stable : State::HaveRemoteOffer;
  if (state_ != expected || (offer && negotiated_)) {
    return makeError(std::string("cannot apply a local ") + d.type + " in signalling state " +
                     stateName(static_cast<int>(state_)));
  }
  const std::optional<LocalDescription>& created = offer ? createdOffer_ : createdAnswer_;
  // The stored copy is written out again and compared as text, so a single changed byte is
  // refused.
  if (!created || writeDescription(*created) != d.sdp) {
    return makeError("the local " + d.type + " was not created by this connection");
  }
  local_ = created;
  localType_ = d.type;
  if (offer) {
    state_ = State::HaveLocalOffer;
    return Kind::Offer;
  }
  state_ = State::Stable;
  negotiated_ = true;
  return Kind::Answer;
}

}  // namespace zb::rtc
