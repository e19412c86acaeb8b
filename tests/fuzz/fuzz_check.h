// What the harnesses share: the input as text, and a check that stops the
// fuzzer with a readable line when a parser breaks its own contract.
#ifndef ZB_TESTS_FUZZ_FUZZ_CHECK_H_
#define ZB_TESTS_FUZZ_FUZZ_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

inline std::string_view fuzzText(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

#endif  // ZB_TESTS_FUZZ_FUZZ_CHECK_H_
