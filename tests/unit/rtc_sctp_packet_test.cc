/*
 * Builds SCTP packets byte by byte and checks what resetResponses takes out of them. Chunks are
 * encoded singly, joined with padding behind a blank common header, and the test then writes a
 * recognisable header over it. The expected result keeps ports and tag, has a zero checksum and
 * gathers the responses of separate RE-CONFIG chunks into one; a packet without a response gives
 * an empty result.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "rtc/sctp_packet.h"

namespace zb::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A SACK chunk: cumulative ack 1000, window 65536, the given gap blocks
// (start, end offsets) and duplicate TSNs.
Bytes sack(std::initializer_list<std::uint16_t> gaps, std::initializer_list<std::uint32_t> dups) {
  // Each gap block is two entries of two bytes: one block and one duplicate give 16 + 4 + 4 = 24.
  std::size_t len = 16 + 4 * gaps.size() / 2 + 4 * dups.size();
  Bytes c = {3, 0, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), 0, 0, 3, 232, 0, 1, 0, 0};
  c.push_back(0);
  c.push_back(static_cast<std::uint8_t>(gaps.size() / 2));
  c.push_back(0);
  c.push_back(static_cast<std::uint8_t>(dups.size()));
  for (std::uint16_t g : gaps) c.insert(c.end(), {static_cast<std::uint8_t>(g >> 8), static_cast<std::uint8_t>(g)});
  // Duplicate TSNs must fit in 16 bits, as the upper two bytes are written as zero.
  for (std::uint32_t d : dups) c.insert(c.end(), {0, 0, static_cast<std::uint8_t>(d >> 8), static_cast<std::uint8_t>(d)});
  return c;
}

Bytes packet(std::initializer_list<Bytes> chunks) {
  Bytes p(12, 0);  // common header
  for (const Bytes& c : chunks) {
    p.insert(p.end(), c.begin(), c.end());
    // Rounds up to a multiple of four, 30 becoming 32.
    p.resize((p.size() + 3) & ~std::size_t{3}, 0);
  }
  return p;
}

// A RE-CONFIG chunk with the given parameters, each already encoded.
Bytes reconfig(std::initializer_list<Bytes> params) {
  Bytes c = {130, 0, 0, 0};
  for (const Bytes& p : params) c.insert(c.end(), p.begin(), p.end());
  // Only the low length byte is filled in, so the chunk must stay under 256 bytes.
  c[3] = static_cast<std::uint8_t>(c.size());
  return c;
}

// A response to request 5 with the given result; an outgoing reset request
// (ours) of stream 1.
const Bytes kResponse6 = {0, 16, 0, 12, 0, 0, 0, 5, 0, 0, 0, 6};
const Bytes kResponse1 = {0, 16, 0, 12, 0, 0, 0, 5, 0, 0, 0, 1};
// The length field says 18: the last two bytes are padding and not counted.
const Bytes kRequest = {0, 13, 0, 18, 0, 0, 0, 9, 0, 0, 0, 4, 0, 0, 0, 7, 0, 1, 0, 0};

TEST(RtcSctpPacket, AnswersToResetRequestsAreTakenOutForRepeating) {
  Bytes header = {0x13, 0x88, 0x13, 0x89, 1, 2, 3, 4, 9, 9, 9, 9};
  auto with = [&](std::initializer_list<Bytes> chunks) {
    Bytes p = packet(chunks);
    std::copy(header.begin(), header.end(), p.begin());
    return p;
  };
  Bytes want = {0x13, 0x88, 0x13, 0x89, 1, 2, 3, 4, 0, 0, 0, 0};
  // Both responses in packet order, 4 + 12 + 12 = 28 bytes, without the request that stood between
  // them.
  Bytes both = reconfig({kResponse6, kResponse1});
  want.insert(want.end(), both.begin(), both.end());
  struct Case {
    const char* what;
    Bytes packet;
    Bytes repeat;
  } cases[] = {
      {"answers beside a SACK and in a chunk with our own request",
       with({sack({}, {}), reconfig({kResponse6}), reconfig({kRequest, kResponse1})}), want},
      {"our request alone", with({reconfig({kRequest})}), {}},
      {"a SACK", with({sack({}, {})}), {}},
      {"common header only", header, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resetResponses(c.packet.data(), c.packet.size()), c.repeat) << c.what;
  }
}

}  // namespace
}  // namespace zb::rtc
