/*
 * Turns the argument list into a ParsedOptions in one left-to-right pass. A bad option or a help
 * request ends the pass at once, so later arguments are not looked at, while a repeated option
 * overwrites the earlier value. The usage text takes the listen default from a fresh Options, so
 * it follows a change of that default.
 */
#include "node/options.h"

#include <optional>

#include "base/format.h"

namespace zb {

namespace {

std::optional<bool> parseBoolWord(const std::string& w) {
  if (w == "1" || w == "t" || w == "T" || w == "TRUE" || w == "true" || w == "True") return true;
  if (w == "0" || w == "f" || w == "F" || w == "FALSE" || w == "false" || w == "False") return false;
  return std::nullopt;
}

ParsedOptions bad(std::string message) {
  ParsedOptions p;
  p.outcome = ParsedOptions::Outcome::Bad;
  p.message = std::move(message);
  return p;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions result;
  Options& o = result.values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options and is consumed
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad(format("bad flag syntax: %s", arg));
    std::optional<std::string> value;
    // Only the first "=" splits: "-storage=a=b" gives the value "a=b", and "-storage=" gives an
    // empty value, which still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "version") {
      // A bare -version does not take the next argument: in "-version false" it becomes true and
      // the pass then stops at "false".
      if (!value) {
        o.version = true;
        continue;
      }
      auto b = parseBoolWord(*value);
      if (!b) return bad(format("invalid boolean value %q for -%s: %v", *value, name, "parse error"));
      o.version = *b;
      continue;
    }
    if (name != "storage" && name != "listen") {
      if (name == "help" || name == "h") {
        result.outcome = ParsedOptions::Outcome::Help;
        return result;
      }
      return bad(format("flag provided but not defined: -%s", name));
    }
    if (!value) {
      if (i + 1 == args.size()) return bad(format("flag needs an argument: -%s", name));
      // The next argument is taken whatever it looks like, so "-storage -version" sets storage to
      // "-version" and leaves version false.
      value = args[++i];
    }
    (name == "storage" ? o.storage : o.listen) = *value;
  }
  return result;
}

std::string usage(const std::string& program) {
  Options defaults;
  return format("Usage of %s:\n", program) +
         "  -listen string\n    \tcontrol address (loopback only)" + format(" (default %q)\n", defaults.listen) +
         "  -storage string\n    \tnode storage directory\n"
         "  -version\n    \tprint version and exit\n";
}

}  // namespace zb
