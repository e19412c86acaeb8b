/*
 * One pass over the packet collects the matching parameters, padding between them, and the copied
 * header and a single new chunk are then put around them, even if they came from several chunks.
 */
#include "rtc/sctp_packet.h"

#include <algorithm>

namespace zb::rtc {

using namespace sctp;

std::vector<std::uint8_t> resetResponses(const std::uint8_t* packet, std::size_t len) {
  std::vector<std::uint8_t> params;
  std::size_t end = 0;  // of the last parameter, before its padding
  eachChunk(packet, len, [&](std::size_t at, std::size_t chunkLen) {
    if (packet[at] != kReconfig) return;
    const std::uint8_t* chunk = packet + at;
    eachParameter(chunk, chunkLen, [&](std::size_t p, std::size_t paramLen) {
      if (readU16(chunk + p) != kResetResponse) return;
      params.resize(padded(params.size()), 0);
      params.insert(params.end(), chunk + p, chunk + p + paramLen);
      end = params.size();
    });
  });
  if (params.empty()) return {};
  params.resize(padded(params.size()), 0);
  std::vector<std::uint8_t> out(packet, packet + kCommonHeader);
  std::fill(out.begin() + kChecksumAt, out.end(), 0);
  // The chunk length leaves out the last parameter's padding: a single 14-byte parameter fills 16
  // bytes but gives 4 + 14 = 18.
  std::size_t chunkLen = 4 + end;
  out.insert(out.end(), {kReconfig, 0, static_cast<std::uint8_t>(chunkLen >> 8), static_cast<std::uint8_t>(chunkLen)});
  out.insert(out.end(), params.begin(), params.end());
  return out;
}

}  // namespace zb::rtc
