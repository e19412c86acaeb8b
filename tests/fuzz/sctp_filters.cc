// The SCTP packets a peer sends pass two filters before usrsctp reads them,
// and the packets usrsctp writes are read on their way out. Whatever the
// peer sends, every packet the filters hand on must walk cleanly chunk by
// chunk, and a reset request the hold hands over must be one RE-CONFIG
// chunk with one request in it.
//
// The input is a run of packets, each as one byte (its low bit: ours or the
// peer's), a two-byte length and the packet.
#include <optional>
#include <vector>

#include "fuzz_check.h"
#include "rtc/sctp_packet.h"
#include "rtc/sctp_reset_hold.h"
#include "rtc/sctp_straggler_filter.h"

using namespace zb::rtc;

namespace {

// Every chunk fits, and nothing but a chunk's padding follows the last.
bool walksCleanly(const std::vector<std::uint8_t>& p) {
  if (p.size() < sctp::kCommonHeader) return false;
  std::size_t end = sctp::kCommonHeader;
  bool paramsFit = true;
  sctp::eachChunk(p.data(), p.size(), [&](std::size_t at, std::size_t chunkLen) {
    end = at + sctp::padded(chunkLen);
    if (p[at] != sctp::kReconfig) return;
    std::size_t paramsEnd = 4;
    sctp::eachParameter(p.data() + at, chunkLen, [&](std::size_t q, std::size_t len) { paramsEnd = q + len; });
    paramsFit = paramsFit && paramsEnd == chunkLen;
  });
  return paramsFit && end + 4 > p.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StragglerFilter stragglers;
  ResetHold hold;
  std::size_t at = 0;
  while (at + 3 <= size) {
    bool ours = (data[at] & 1) != 0;
    std::size_t len = std::min<std::size_t>(sctp::readU16(data + at + 1), size - at - 3);
    const std::uint8_t* packet = data + at + 3;
    at += 3 + len;
    if (ours) {
      stragglers.outgoing(packet, len);
      std::vector<std::uint8_t> answers = resetResponses(packet, len);
      FUZZ_CHECK(answers.empty() || walksCleanly(answers));
      continue;
    }
    StragglerFilter::Reading r = stragglers.incoming(packet, len);
    std::vector<std::uint8_t> edited(packet, packet + len);
    if (!r.edits.empty()) {
      edited = StragglerFilter::apply(packet, len, r.edits);
      FUZZ_CHECK(edited.size() <= len + 3);
    }
    if (std::optional<std::vector<std::uint8_t>> cut = hold.incoming(edited.data(), edited.size(), stragglers.known())) {
      FUZZ_CHECK(walksCleanly(*cut));
      FUZZ_CHECK(cut->size() < edited.size() + 4);
    }
    if (std::optional<std::vector<std::uint8_t>> request = hold.release(stragglers.known())) {
      FUZZ_CHECK(walksCleanly(*request));
      FUZZ_CHECK(request->size() >= sctp::kCommonHeader + 4 + 16);
      FUZZ_CHECK((*request)[sctp::kCommonHeader] == sctp::kReconfig);
      FUZZ_CHECK(sctp::readU16(request->data() + sctp::kCommonHeader + 4) == sctp::kOutgoingResetRequest);
    }
  }
  return 0;
}
