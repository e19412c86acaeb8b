/*
 * Runs a table of local address lists through chooseHostAddresses and compares the whole returned
 * vector, so order and length count as much as membership. Rows vary the preferred address or the
 * limit over one mixed list, or bring a small list of their own for a corner case.
 */
#include "rtc/host_addresses.h"

#include <gtest/gtest.h>

#include <limits>

namespace zb::rtc {
namespace {

// Larger than any list here, so a row using it shows the filtering alone, with nothing cut off by
// the limit.
constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();

TEST(HostAddresses, OnlyAddressesThatCarryTraffic) {
  struct Case {
    const char* what;
    std::vector<std::string> local;
    std::string preferred;
    std::size_t limit;
    std::vector<std::string> chosen;
  };
  // Four of these eight are expected to survive, in this same relative order unless a preferred
  // one moves to the front.
  const std::vector<std::string> laptop = {"fe80::1c2a:3bff:fe4d:5e6f", "192.168.1.20", "169.254.12.7",
                                           "2001:db8::20",              "172.22.80.1",  "127.0.0.1",
                                           "::1",                       "10.8.0.6"};
  const Case cases[] = {
      {"link-local, APIPA and loopback left out", laptop, "", kAny,
       {"192.168.1.20", "2001:db8::20", "172.22.80.1", "10.8.0.6"}},
      {"the default route's address first", laptop, "10.8.0.6", kAny,
       {"10.8.0.6", "192.168.1.20", "2001:db8::20", "172.22.80.1"}},
      {"one socket: the default route's", laptop, "172.22.80.1", 1, {"172.22.80.1"}},
      {"one socket, no route known: the first usable", laptop, "", 1, {"192.168.1.20"}},
      {"a preferred address that is not usable changes nothing", laptop, "169.254.12.7", 2,
       {"192.168.1.20", "2001:db8::20"}},
      {"loopback when nothing else can be used", {"127.0.0.1", "fe80::1", "::1"}, "", kAny, {"127.0.0.1", "::1"}},
      {"nothing usable at all", {"fe80::1", "169.254.0.9", "0.0.0.0", "::", "224.0.0.251", "not an address"}, "",
       kAny, {}},
      {"duplicates once", {"10.0.0.1", "10.0.0.1"}, "", kAny, {"10.0.0.1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseHostAddresses(c.local, c.preferred, c.limit), c.chosen) << c.what;
  }
}

}  // namespace
}  // namespace zb::rtc
