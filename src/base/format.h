// Message formatting with the verbs the node's log lines and error texts use:
// %s a text unchanged, %d a decimal integer, %q a text in double quotes with
// backslash escapes, %v a value's usual text (for an Error, its text), %%.
// Keeping the formats as plain strings keeps every message in one place.
#ifndef ZB_BASE_FORMAT_H_
#define ZB_BASE_FORMAT_H_

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zb {

class FormatArg {
 public:
  FormatArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  FormatArg(const char* s) : kind_(Kind::Text), text_(s) {}
  template <std::integral T>
  FormatArg(T v) : kind_(Kind::Int), int_(static_cast<std::int64_t>(v)) {}
  FormatArg(const Error& e) : kind_(Kind::Err), err_(&e) {}

  std::string plain() const;   // %s, %d, %v
  std::string quoted() const;  // %q

 private:
  enum class Kind { Text, Int, Err };
  Kind kind_;
  std::string_view text_;
  std::int64_t int_ = 0;
  const Error* err_ = nullptr;
};

std::string formatArgs(std::string_view fmt, std::initializer_list<FormatArg> args);

template <typename... A>
std::string format(std::string_view fmt, const A&... args) {
  return formatArgs(fmt, {FormatArg(args)...});
}

// A double-quoted literal with backslash escapes: \a \b \f \n \r \t \v,
// \\ and \", other control characters and invalid UTF-8 bytes as \xNN,
// non-printing Unicode as \uNNNN.
std::string quote(std::string_view s);

}  // namespace zb

#endif  // ZB_BASE_FORMAT_H_
