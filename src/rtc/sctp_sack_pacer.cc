#include "rtc/sctp_sack_pacer.h"

#include "rtc/sctp_packet.h"

namespace zb::rtc {

namespace {

// A SACK's fixed part: chunk header, cumulative TSN ack, a_rwnd, then the
// counts of gap blocks and of duplicate TSNs.
constexpr std::size_t kSackFixed = 16;
constexpr std::size_t kGapCountAt = 12;
constexpr std::size_t kDupCountAt = 14;

struct Shape {
  bool hasSack = false;
  bool lossReportOnly = false;  // one SACK chunk and nothing else, reporting a loss
};

Shape shapeOf(const std::uint8_t* packet, std::size_t len) {
  Shape s;
  int chunks = 0;
  bool lossReport = false;
  sctp::eachChunk(packet, len, [&](std::size_t at, std::size_t chunkLen) {
    ++chunks;
    if (packet[at] != sctp::kSack) return;
    s.hasSack = true;
    if (chunkLen >= kSackFixed) {
      lossReport = sctp::readU16(packet + at + kGapCountAt) > 0 || sctp::readU16(packet + at + kDupCountAt) > 0;
    }
  });
  s.lossReportOnly = chunks == 1 && lossReport;
  return s;
}

}  // namespace

bool SackPacer::sendNow(const std::uint8_t* packet, std::size_t len, Clock::time_point now) {
  Shape s = shapeOf(packet, len);
  if (!s.lossReportOnly) {
    if (s.hasSack) held_.clear();
    return true;
  }
  if (!lastLossReport_ || now - *lastLossReport_ >= kSpacing) {
    held_.clear();
    lastLossReport_ = now;
    return true;
  }
  held_.assign(packet, packet + len);
  return false;
}

std::optional<SackPacer::Clock::time_point> SackPacer::due() const {
  if (held_.empty()) return std::nullopt;
  return *lastLossReport_ + kSpacing;
}

std::vector<std::uint8_t> SackPacer::takeHeld(Clock::time_point now) {
  std::vector<std::uint8_t> out;
  out.swap(held_);
  if (!out.empty()) lastLossReport_ = now;
  return out;
}

}  // namespace zb::rtc
