// SCTP packets and chunks built byte by byte, for the tests of the filters
// that read and edit the peer's packets before usrsctp does.
#ifndef ZB_TESTS_UNIT_SCTP_PACKETS_H_
#define ZB_TESTS_UNIT_SCTP_PACKETS_H_

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace zb::rtc::test_packets {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v);
}

inline std::uint16_t get16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

inline void pad(Bytes& b) { b.resize((b.size() + 3) & ~std::size_t{3}, 0); }

// A packet of the given chunks, each padded, after a common header with a
// checksum that is not zero.
inline Bytes packet(std::initializer_list<Bytes> chunks) {
  Bytes p;
  put16(p, 5000);  // source port
  put16(p, 5000);  // destination port
  put32(p, 7);  // verification tag
  put32(p, 0xaabbccdd);  // checksum
  for (const Bytes& c : chunks) {
    p.insert(p.end(), c.begin(), c.end());
    pad(p);
  }
  return p;
}

// Chunk flags of DATA: beginning, end, unordered.
constexpr std::uint8_t B = 0x02, E = 0x01, U = 0x04;

// A DATA chunk with three payload bytes.
inline Bytes data(std::uint32_t tsn, std::uint16_t sid, std::uint16_t ssn, std::uint8_t flags) {
  Bytes c = {0, flags, 0, 19};
  put32(c, tsn);
  put16(c, sid);
  put16(c, ssn);
  put32(c, 53);
  c.insert(c.end(), {'a', 'b', 'c'});
  return c;
}

// RE-CONFIG parameters (RFC 6525): an outgoing stream reset request and a
// response.
inline Bytes requestParam(std::uint32_t seq, std::uint32_t lastTsn, std::initializer_list<std::uint16_t> sids) {
  Bytes p;
  put16(p, 13);
  put16(p, static_cast<std::uint32_t>(16 + 2 * sids.size()));
  put32(p, seq);
  put32(p, 0);
  put32(p, lastTsn);
  for (std::uint16_t s : sids) put16(p, s);
  return p;
}

inline Bytes responseParam(std::uint32_t seq, std::uint32_t result) {
  Bytes p = {0, 16, 0, 12};
  put32(p, seq);
  put32(p, result);
  return p;
}

// A RE-CONFIG chunk; every parameter but the last is padded, and the
// chunk's length leaves out the last one's padding.
inline Bytes reconfig(std::initializer_list<Bytes> params) {
  Bytes c = {130, 0, 0, 0};
  std::size_t end = c.size();
  for (const Bytes& p : params) {
    pad(c);
    c.insert(c.end(), p.begin(), p.end());
    end = c.size();
  }
  c[2] = static_cast<std::uint8_t>(end >> 8);
  c[3] = static_cast<std::uint8_t>(end);
  return c;
}

inline Bytes resetRequest(std::uint32_t seq, std::uint32_t lastTsn, std::initializer_list<std::uint16_t> sids) {
  return reconfig({requestParam(seq, lastTsn, sids)});
}

inline Bytes resetResponse(std::uint32_t seq, std::uint32_t result) { return reconfig({responseParam(seq, result)}); }

// Gap blocks as offsets from cumTsn, first and last.
inline Bytes sack(std::uint32_t cumTsn, std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> gaps = {},
                  std::initializer_list<std::uint32_t> dups = {}) {
  Bytes c = {3, 0};
  put16(c, static_cast<std::uint32_t>(16 + 4 * gaps.size() + 4 * dups.size()));
  put32(c, cumTsn);
  put32(c, 1 << 20);
  put16(c, static_cast<std::uint32_t>(gaps.size()));
  put16(c, static_cast<std::uint32_t>(dups.size()));
  for (auto [first, last] : gaps) {
    put16(c, first);
    put16(c, last);
  }
  for (std::uint32_t tsn : dups) put32(c, tsn);
  return c;
}

constexpr std::uint32_t kPerformed = 1, kDenied = 2, kInProgress = 6;

}  // namespace zb::rtc::test_packets

#endif  // ZB_TESTS_UNIT_SCTP_PACKETS_H_
