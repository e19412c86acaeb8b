/*
 * Runs the command-line parser over a table of argument lists, then compares the usage text byte
 * for byte. A row's expected outcome decides how much is checked: Bad compares the message, Ok the
 * three option values, and Help nothing further. The rows share no state, so their order does not
 * matter.
 */
#include "node/options.h"

#include <gtest/gtest.h>

namespace zb {
namespace {

using Outcome = ParsedOptions::Outcome;

TEST(Options, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string message;  // for Bad
    std::string storage;
    std::string listen;
    bool version;
  };
  const std::string def = "127.0.0.1:0";
  // Parsing stops at the first word that is no option, so -bogus after plain, a lone dash or a
  // double dash raises no error. An option that needs a value takes the next word even if it
  // starts with a dash: -storage -listen stores the text -listen. A repeated option keeps its last
  // value.
  const Case cases[] = {
      {{}, Outcome::Ok, "", "", def, false},
      {{"-storage", "d"}, Outcome::Ok, "", "d", def, false},
      {{"--storage=d", "-listen=[::1]:0"}, Outcome::Ok, "", "d", "[::1]:0", false},
      {{"-storage", "a", "-storage", "b"}, Outcome::Ok, "", "b", def, false},
      {{"-storage", "-listen"}, Outcome::Ok, "", "-listen", def, false},
      {{"-version"}, Outcome::Ok, "", "", def, true},
      {{"-version", "false"}, Outcome::Ok, "", "", def, true},  // the word ends the options
      {{"-version=false", "-storage", "d"}, Outcome::Ok, "", "d", def, false},
      {{"--version=T"}, Outcome::Ok, "", "", def, true},
      {{"-version=0"}, Outcome::Ok, "", "", def, false},
      {{"plain", "-bogus"}, Outcome::Ok, "", "", def, false},
      {{"-", "-bogus"}, Outcome::Ok, "", "", def, false},
      {{"--", "-bogus"}, Outcome::Ok, "", "", def, false},
      {{"-storage=", "x"}, Outcome::Ok, "", "", def, false},
      {{"-h"}, Outcome::Help, "", "", def, false},
      {{"--help"}, Outcome::Help, "", "", def, false},
      {{"-help=1"}, Outcome::Help, "", "", def, false},
      {{"-bogus"}, Outcome::Bad, "flag provided but not defined: -bogus", "", def, false},
      {{"--bogus=1"}, Outcome::Bad, "flag provided but not defined: -bogus", "", def, false},
      {{"---storage", "d"}, Outcome::Bad, "bad flag syntax: ---storage", "", def, false},
      {{"-=x"}, Outcome::Bad, "bad flag syntax: -=x", "", def, false},
      {{"--=x"}, Outcome::Bad, "bad flag syntax: --=x", "", def, false},
      {{"-storage"}, Outcome::Bad, "flag needs an argument: -storage", "", def, false},
      {{"-storage", "d", "--listen"}, Outcome::Bad, "flag needs an argument: -listen", "", def, false},
      {{"-version=yes"}, Outcome::Bad, "invalid boolean value \"yes\" for -version: parse error", "", def, false},
      {{"-version="}, Outcome::Bad, "invalid boolean value \"\" for -version: parse error", "", def, false},
      {{"-Version"}, Outcome::Bad, "flag provided but not defined: -Version", "", def, false},
  };
  for (const Case& c : cases) {
    std::string where;
    for (const auto& a : c.args) where += a + " ";
    SCOPED_TRACE(where);
    ParsedOptions p = parseOptions(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    // The value columns of a Bad row are fillers: -storage d --listen names d before the option
    // that fails, yet its row has an empty storage, and nothing compares the two.
    if (c.outcome == Outcome::Bad) {
      EXPECT_EQ(p.message, c.message);
      continue;
    }
    if (c.outcome != Outcome::Ok) continue;
    EXPECT_EQ(p.values.storage, c.storage);
    EXPECT_EQ(p.values.listen, c.listen);
    EXPECT_EQ(p.values.version, c.version);
  }
}

TEST(Options, UsageListing) {
  // The options are listed alphabetically, and of the two that take a string only -listen, whose
  // default is not empty, shows one.
  EXPECT_EQ(usage("./zbnode"),
            "Usage of ./zbnode:\n"
            "  -listen string\n"
            "    \tcontrol address (loopback only) (default \"127.0.0.1:0\")\n"
            "  -storage string\n"
            "    \tnode storage directory\n"
            "  -version\n"
            "    \tprint version and exit\n");
}

}  // namespace
}  // namespace zb
