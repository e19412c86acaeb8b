// The node's command line: -storage, -listen and -version, written with one
// or two dashes, text values joined with "=" or given as the next argument.
// Parsing stops at the first argument that is not an option, or after "--".
#ifndef ZB_NODE_OPTIONS_H_
#define ZB_NODE_OPTIONS_H_

#include <string>
#include <vector>

namespace zb {

struct Options {
  std::string storage;
  std::string listen = "127.0.0.1:0";
  bool version = false;
};

struct ParsedOptions {
  enum class Outcome { Ok, Help, Bad };
  Outcome outcome = Outcome::Ok;
  Options values;
  std::string message;  // for Bad: the one-line reason, without line feed
};

// Parses args (the program path excluded). Pure: prints nothing.
ParsedOptions parseOptions(const std::vector<std::string>& args);

// The usage listing, starting with "Usage of <program>:" and ending with a
// line feed.
std::string usage(const std::string& program);

}  // namespace zb

#endif  // ZB_NODE_OPTIONS_H_
