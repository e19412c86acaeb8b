// The command line. The input is split at NUL bytes into arguments; every
// argument list either parses, asks for help, or is refused with a reason.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "node/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view text = fuzzText(data, size);
  while (!text.empty()) {
    std::size_t nul = text.find('\0');
    args.emplace_back(text.substr(0, nul));
    text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  }
  zb::ParsedOptions p = zb::parseOptions(args);
  switch (p.outcome) {
    case zb::ParsedOptions::Outcome::Bad:
      FUZZ_CHECK(!p.message.empty());
      break;
    case zb::ParsedOptions::Outcome::Help:
    case zb::ParsedOptions::Outcome::Ok:
      FUZZ_CHECK(p.message.empty());
      break;
  }
  std::string listing = zb::usage(args.empty() ? "zbnode" : args[0]);
  FUZZ_CHECK(listing.starts_with("Usage of ") && listing.back() == '\n');
  return 0;
}
