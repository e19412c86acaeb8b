#include "rtc/sctp_reset_hold.h"

#include <algorithm>

namespace zb::rtc {

namespace {

constexpr std::size_t kCommonHeader = 12;
constexpr std::size_t kChecksumAt = 8;
constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kReconfig = 130;
constexpr std::uint16_t kOutgoingResetRequest = 13;
constexpr std::size_t kRequestHeader = 16;  // type, length, request, response, last TSN

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

bool after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::size_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

std::vector<std::uint8_t> headerOf(const std::uint8_t* packet) {
  std::vector<std::uint8_t> h(packet, packet + kCommonHeader);
  std::fill(h.begin() + kChecksumAt, h.end(), 0);
  return h;
}

// Calls fn(offset, length) for each chunk, up to the first that does not fit.
template <typename Fn>
void eachChunk(const std::uint8_t* packet, std::size_t len, Fn fn) {
  std::size_t at = kCommonHeader;
  while (at + 4 <= len) {
    std::size_t chunkLen = u16(packet + at + 2);
    if (chunkLen < 4 || at + chunkLen > len) return;
    fn(at, chunkLen);
    at += padded(chunkLen);
  }
}

// Calls fn(offset in the chunk, length) for each parameter of a RE-CONFIG
// chunk, up to the first that does not fit.
template <typename Fn>
void eachParameter(const std::uint8_t* chunk, std::size_t len, Fn fn) {
  std::size_t p = 4;
  while (p + 4 <= len) {
    std::size_t paramLen = u16(chunk + p + 2);
    if (paramLen < 4 || p + paramLen > len) return;
    fn(p, paramLen);
    p += padded(paramLen);
  }
}

}  // namespace

bool ResetHold::holds(const std::uint8_t* packet, const std::uint8_t* param, std::size_t len, bool mayWait) {
  if (u16(param) != kOutgoingResetRequest || len < kRequestHeader) return false;
  std::uint32_t request = u32(param + 4);
  std::uint32_t lastTsn = u32(param + 12);
  if (held_) return held_->request == request;
  if (!mayWait) return false;
  held_ = Held{request, lastTsn, headerOf(packet), std::vector<std::uint8_t>(param, param + len)};
  held_->parameter.resize(padded(len), 0);
  return true;
}

std::optional<std::vector<std::uint8_t>> ResetHold::incoming(const std::uint8_t* packet, std::size_t len,
                                                               std::optional<std::uint32_t> known) {
  bool reconfig = false, data = false;
  eachChunk(packet, len, [&](std::size_t at, std::size_t) {
    reconfig = reconfig || packet[at] == kReconfig;
    data = data || packet[at] == kData;
  });
  if (!reconfig) return std::nullopt;
  auto mayWait = [&](std::uint32_t lastTsn) { return known && (data || after(lastTsn, *known)); };
  std::vector<std::uint8_t> out = headerOf(packet);
  bool changed = false;
  eachChunk(packet, len, [&](std::size_t at, std::size_t chunkLen) {
    const std::uint8_t* chunk = packet + at;
    std::size_t start = out.size();
    if (chunk[0] != kReconfig) {
      out.insert(out.end(), chunk, chunk + std::min(padded(chunkLen), len - at));
      return;
    }
    out.insert(out.end(), chunk, chunk + 4);
    std::size_t end = out.size();  // of the last parameter kept, before its padding
    eachParameter(chunk, chunkLen, [&](std::size_t p, std::size_t paramLen) {
      const std::uint8_t* param = chunk + p;
      bool wait = paramLen >= kRequestHeader && mayWait(u32(param + 12));
      if (holds(packet, param, paramLen, wait)) {
        changed = true;
        return;
      }
      out.insert(out.end(), chunk + p, chunk + p + paramLen);
      end = out.size();
      out.resize(out.size() + padded(paramLen) - paramLen, 0);
    });
    if (end == start + 4) {
      out.resize(start);  // nothing left in the chunk
      return;
    }
    put16(out, start + 2, end - start);
  });
  if (!changed) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> ResetHold::release(std::optional<std::uint32_t> known) {
  if (!held_ || !known || after(held_->lastTsn, *known)) return std::nullopt;
  std::vector<std::uint8_t> out = std::move(held_->header);
  std::size_t chunkLen = 4 + u16(held_->parameter.data() + 2);
  out.insert(out.end(), {kReconfig, 0, static_cast<std::uint8_t>(chunkLen >> 8), static_cast<std::uint8_t>(chunkLen)});
  out.insert(out.end(), held_->parameter.begin(), held_->parameter.end());
  held_.reset();
  return out;
}

}  // namespace zb::rtc
