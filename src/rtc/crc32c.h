// CRC32c (Castagnoli), the checksum of SCTP packets (RFC 4960 appendix B),
// computed with the processor's CRC32 instruction (SSE 4.2), in three runs
// at once where carry-less multiplication (PCLMUL) can join them.
//
// usrsctp's own checksum is a table walk that cost about a sixth of all CPU
// time in a bulk transfer. With hardware support usrsctp is told the
// checksum is offloaded: it writes none and checks none, and SctpTransport
// fills it in for every packet it sends. Incoming packets need no check:
// they arrive inside DTLS records, whose authentication catches any damage.
//
// Threads: any.
#ifndef ZB_RTC_CRC32C_H_
#define ZB_RTC_CRC32C_H_

#include <cstddef>
#include <cstdint>

namespace zb::rtc {

// Whether this processor has the CRC32 instruction that crc32c needs.
bool hardwareCrc32c();

// The CRC32c of data in the form usrsctp stores it: stored in memory as is
// (on this little-endian target), it is the packet's checksum field. The
// field must be zero while the sum is taken. Needs hardwareCrc32c().
std::uint32_t crc32c(const std::uint8_t* data, std::size_t len);

}  // namespace zb::rtc

#endif  // ZB_RTC_CRC32C_H_
