#include "rtc/sctp_straggler_filter.h"

#include <algorithm>

#include "rtc/sctp_packet.h"

namespace zb::rtc {

using namespace sctp;

namespace {

// What DATA chunks and reset responses carry.
constexpr std::size_t kDataHeader = 16;
constexpr std::uint8_t kUnordered = 0x04;
constexpr std::uint8_t kBeginning = 0x02;
constexpr std::uint32_t kPerformed = 1;
constexpr std::uint32_t kInProgress = 6;

// How far beyond a gap TSNs are remembered; more is never in flight (the
// receive window), and a chunk past it is only treated as unknown.
constexpr std::uint32_t kMaxAhead = 1u << 20;
constexpr std::size_t kMaxRemembered = 1u << 16;

}  // namespace

StragglerFilter::Reading StragglerFilter::incoming(const std::uint8_t* packet, std::size_t len) {
  Reading out;
  eachChunk(packet, len, [&](std::size_t at, std::size_t chunkLen) {
    const std::uint8_t* chunk = packet + at;
    if (chunk[0] == kReconfig) {
      resetRequests(chunk, chunkLen, out);
    } else if (chunk[0] == kData && chunkLen > kDataHeader) {
      if (auto kind = dataChunk(chunk, chunkLen, at)) out.edits.push_back(Edit{at, *kind});
    }
  });
  return out;
}

void StragglerFilter::resetRequests(const std::uint8_t* chunk, std::size_t len, Reading& out) {
  eachParameter(chunk, len, [&](std::size_t at, std::size_t paramLen) {
    const std::uint8_t* param = chunk + at;
    std::uint16_t type = readU16(param);
    // Request number, response number and last TSN, then the stream ids.
    if (type != kOutgoingResetRequest || paramLen < 16) return;
    std::uint32_t request = readU32(param + 4);
    // A retransmitted request carries the number already seen.
    if (lastRequest_ && !serialAfter(request, *lastRequest_)) return;
    lastRequest_ = request;
    Reset r;
    r.request = request;
    r.lastTsn = readU32(param + 12);
    r.classified = r.lastTsn;
    for (std::size_t s = 16; s + 2 <= paramLen; s += 2) {
      std::uint16_t sid = readU16(param + s);
      resets_[sid] = r;
      out.resetRequested.push_back(sid);
    }
  });
}

std::optional<StragglerFilter::Edit::Kind> StragglerFilter::dataChunk(const std::uint8_t* chunk, std::size_t len,
                                                                      std::size_t offset) {
  std::uint8_t flags = chunk[1];
  std::uint32_t tsn = readU32(chunk + 4);
  std::uint16_t sid = readU16(chunk + 8);
  std::uint16_t ssn = readU16(chunk + 10);
  auto it = resets_.find(sid);
  if (it == resets_.end() || (flags & kUnordered) != 0 || !serialAfter(tsn, it->second.lastTsn)) {
    received(tsn);
    return std::nullopt;
  }
  Reset& r = it->second;
  if (!serialAfter(tsn, r.classified)) {
    // Sent again: it is what it was the first time.
    received(tsn);
    if (r.restarted && !serialAfter(r.restartTsn, tsn)) return std::nullopt;
    return Edit::Kind::MarkUnordered;
  }
  if (!knownUpTo(tsn - 1)) return Edit::Kind::Withhold;
  received(tsn);
  r.classified = tsn;
  if (r.restarted) return std::nullopt;
  if ((flags & kBeginning) != 0) {
    if (ssn == 0) {
      r.restarted = true;
      r.restartTsn = tsn;
      return std::nullopt;
    }
    r.messageUnordered = true;
  }
  // The rest of a message goes as its beginning went. (A message begun
  // before the reset point, which this peer never sends, stays ordered.)
  return r.messageUnordered ? std::optional(Edit::Kind::MarkUnordered) : std::nullopt;
}

void StragglerFilter::outgoing(const std::uint8_t* packet, std::size_t len) {
  eachChunk(packet, len, [&](std::size_t at, std::size_t chunkLen) {
    const std::uint8_t* chunk = packet + at;
    if ((chunk[0] == kSack || chunk[0] == kNrSack) && chunkLen >= 8) {
      acknowledged(readU32(chunk + 4));
    } else if (chunk[0] == kReconfig) {
      resetResponses(chunk, chunkLen);
    }
  });
}

void StragglerFilter::resetResponses(const std::uint8_t* chunk, std::size_t len) {
  eachParameter(chunk, len, [&](std::size_t at, std::size_t paramLen) {
    const std::uint8_t* param = chunk + at;
    std::uint16_t type = readU16(param);
    if (type != kResetResponse || paramLen < 12) return;
    std::uint32_t request = readU32(param + 4);
    std::uint32_t result = readU32(param + 8);
    // Refused: usrsctp keeps the old numbering, so nothing is a straggler.
    if (result == kPerformed || result == kInProgress) return;
    for (auto it = resets_.begin(); it != resets_.end();) {
      it = it->second.request == request ? resets_.erase(it) : std::next(it);
    }
  });
}

void StragglerFilter::received(std::uint32_t tsn) {
  if (known_) {
    if (!serialAfter(tsn, *known_)) return;
    if (tsn == *known_ + 1) {  // the usual case: in order
      known_ = tsn;
      joinUp();
      return;
    }
    if (tsn - *known_ > kMaxAhead) return;
  }
  if (above_.size() < kMaxRemembered) above_.insert(tsn);
}

void StragglerFilter::acknowledged(std::uint32_t cumTsn) {
  if (!known_ || serialAfter(cumTsn, *known_)) {
    known_ = cumTsn;
    // What was seen before the first acknowledgement, or is covered by
    // this one, is known now.
    above_.erase(above_.begin(), above_.upper_bound(cumTsn));
    joinUp();
  }
  // Once usrsctp has everything below the restart, a straggler can reach
  // it again only as a duplicate, which it drops unread.
  for (auto it = resets_.begin(); it != resets_.end();) {
    const Reset& r = it->second;
    it = r.restarted && !serialAfter(r.restartTsn, cumTsn + 1) ? resets_.erase(it) : std::next(it);
  }
}

void StragglerFilter::joinUp() {
  if (!known_) return;
  while (!above_.empty() && *above_.begin() == *known_ + 1) {
    known_ = *above_.begin();
    above_.erase(above_.begin());
  }
}

bool StragglerFilter::knownUpTo(std::uint32_t tsn) const { return known_ && !serialAfter(tsn, *known_); }

std::vector<std::uint8_t> StragglerFilter::apply(const std::uint8_t* packet, std::size_t len,
                                                 const std::vector<Edit>& edits) {
  std::vector<std::uint8_t> out(packet, packet + std::min(len, kCommonHeader));
  std::fill(out.begin() + std::min(out.size(), kChecksumAt), out.end(), 0);
  std::size_t next = 0;
  eachChunk(packet, len, [&](std::size_t at, std::size_t chunkLen) {
    std::size_t size = std::min(padded(chunkLen), len - at);
    const Edit* edit = next < edits.size() && edits[next].offset == at ? &edits[next++] : nullptr;
    if (edit && edit->kind == Edit::Kind::Withhold) return;
    std::size_t start = out.size();
    out.insert(out.end(), packet + at, packet + at + size);
    if (edit) out[start + 1] |= kUnordered;
  });
  return out;
}

}  // namespace zb::rtc
