/*
 * Cuts stream reset requests out of incoming packets and later rebuilds one as a packet of its
 * own. incoming() rewrites a packet chunk by chunk, asking holds() about each reset parameter;
 * holds() stores the request in held_, the one slot all three methods share. The caller passes the
 * packet to usrsctp first and calls release() afterwards, which empties the slot.
 */
#include "rtc/sctp_reset_hold.h"

#include <algorithm>

#include "rtc/sctp_packet.h"

namespace zb::rtc {

using namespace sctp;

namespace {

constexpr std::size_t kRequestHeader = 16;  // type, length, request, response, last TSN

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::size_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

std::vector<std::uint8_t> headerOf(const std::uint8_t* packet) {
  std::vector<std::uint8_t> h(packet, packet + kCommonHeader);
  std::fill(h.begin() + kChecksumAt, h.end(), 0);
  return h;
}

}  // namespace

bool ResetHold::holds(const std::uint8_t* packet, const std::uint8_t* param, std::size_t len, bool mayWait) {
  if (readU16(param) != kOutgoingResetRequest || len < kRequestHeader) return false;
  std::uint32_t request = readU32(param + 4);
  std::uint32_t lastTsn = readU32(param + 12);
  // With the slot taken, only a repeat of the same request is cut, whatever mayWait says; a
  // request with another number passes through.
  if (held_) return held_->request == request;
  if (!mayWait) return false;
  held_ = Held{request, lastTsn, headerOf(packet), std::vector<std::uint8_t>(param, param + len)};
  held_->parameter.resize(padded(len), 0);
  return true;
}

std::optional<std::vector<std::uint8_t>> ResetHold::incoming(const std::uint8_t* packet, std::size_t len,
                                                               std::optional<std::uint32_t> known) {
  // Both flags are gathered before any parameter is judged, since DATA may follow the reset chunk.
  bool reconfig = false, data = false;
  eachChunk(packet, len, [&](std::size_t at, std::size_t) {
    reconfig = reconfig || packet[at] == kReconfig;
    data = data || packet[at] == kData;
  });
  if (!reconfig) return std::nullopt;
  // The caller's known already counts this packet's DATA, which usrsctp has yet to read. With
  // known 100, a last TSN of 103 waits; 100 waits only if DATA is present.
  auto mayWait = [&](std::uint32_t lastTsn) { return known && (data || serialAfter(lastTsn, *known)); };
  std::vector<std::uint8_t> out = headerOf(packet);
  bool changed = false;
  eachChunk(packet, len, [&](std::size_t at, std::size_t chunkLen) {
    const std::uint8_t* chunk = packet + at;
    std::size_t start = out.size();
    if (chunk[0] != kReconfig) {
      // The last chunk may come without its padding, so the copy stops at the packet's end.
      out.insert(out.end(), chunk, chunk + std::min(padded(chunkLen), len - at));
      return;
    }
    out.insert(out.end(), chunk, chunk + 4);
    std::size_t end = out.size();  // of the last parameter kept, before its padding
    eachParameter(chunk, chunkLen, [&](std::size_t p, std::size_t paramLen) {
      const std::uint8_t* param = chunk + p;
      bool wait = paramLen >= kRequestHeader && mayWait(readU32(param + 12));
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
    // The copied header still has the old length. If an 18-byte request is cut and a 12-byte
    // response stays, it becomes 4 + 12 = 16.
    put16(out, start + 2, end - start);
  });
  if (!changed) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> ResetHold::release(std::optional<std::uint32_t> known) {
  if (!held_ || !known || serialAfter(held_->lastTsn, *known)) return std::nullopt;
  std::vector<std::uint8_t> out = std::move(held_->header);
  // Taken from the parameter's own length field, as the stored bytes include padding: an 18-byte
  // request gives 22, though 24 bytes follow.
  std::size_t chunkLen = 4 + readU16(held_->parameter.data() + 2);
  out.insert(out.end(), {kReconfig, 0, static_cast<std::uint8_t>(chunkLen >> 8), static_cast<std::uint8_t>(chunkLen)});
  out.insert(out.end(), held_->parameter.begin(), held_->parameter.end());
  held_.reset();
  return out;
}

}  // namespace zb::rtc
