// Cutting what a socket with UDP receive offload (GRO) delivers back into
// DTLS records.
//
// With GRO on, the system may hand over a run of one peer's datagrams as one
// buffer: the datagrams a peer sent with GSO, and, behind network hardware
// that coalesces, any run of datagrams of one flow. The boundaries come only
// with the socket's control data, which libnice does not read. DTLS records
// carry their own length, and DTLS takes records one at a time as readily as
// several to a datagram, so a run of DTLS datagrams is cut into its records.
//
// A run may end in a datagram that is no DTLS at all (a STUN message of the
// same peer, say): coalescing appends one shorter datagram to a run. Such a
// stray is lost to libnice, as if the network had dropped it, and the owner
// turns coalescing off for the socket so that it happens at most once.
//
// Threads: any; no state.
#ifndef ZB_RTC_DTLS_RECORDS_H_
#define ZB_RTC_DTLS_RECORDS_H_

#include <cstddef>
#include <cstdint>

namespace zb::rtc {

// Whether a datagram starting with this byte is DTLS (RFC 7983).
inline bool isDtls(std::uint8_t first) { return first >= 20 && first <= 63; }

// Calls fn(record, length) for each whole DTLS record from the start of
// data, in order, and returns how many bytes follow the last one: 0 when
// data is records through, more when something else (or a record cut
// short) ends it.
template <typename Fn>
std::size_t forEachDtlsRecord(const std::uint8_t* data, std::size_t len, Fn&& fn) {
  constexpr std::size_t kHeader = 13;  // type, version, epoch, sequence number, length
  while (len >= kHeader && isDtls(data[0])) {
    std::size_t n = kHeader + (static_cast<std::size_t>(data[11]) << 8 | data[12]);
    if (n > len) break;
    fn(data, n);
    data += n;
    len -= n;
  }
  return len;
}

}  // namespace zb::rtc

#endif  // ZB_RTC_DTLS_RECORDS_H_
