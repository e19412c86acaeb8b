/*
 * Expands format strings and writes quoted literals. formatArgs walks the format once, spending
 * one argument on each verb other than %%, and FormatArg turns that argument into text. For %q the
 * text also goes through quote, which copies printable characters and escapes the rest.
 */
#include "base/format.h"

#include "base/utf8.h"

namespace zb {

namespace {

const char kHex[] = "0123456789abcdef";

void appendHexEscape(std::string& out, char prefix, std::uint32_t v, int digits) {
  out += '\\';
  out += prefix;
  // Writes the highest digit first: v = 0x1b with two digits shifts by 4, then by 0, and gives
  // "1b".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
}

bool printableNonAscii(char32_t r) {
  return !(r < 0xa0 || r == 0xad || r == 0x2028 || r == 0x2029 || r == 0xfeff);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8SequenceLength(s.substr(i));
      if (n == 0) {
        // Only the one bad byte is escaped; scanning resumes at the next byte, which may start a
        // valid character.
        appendHexEscape(out, 'x', c, 2);
        ++i;
        continue;
      }
      char32_t r = utf8Decode(s.substr(i), n);
      if (printableNonAscii(r)) {
        out += s.substr(i, n);
      } else {
        appendHexEscape(out, 'u', r, 4);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          appendHexEscape(out, 'x', c, 2);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string FormatArg::plain() const {
  switch (kind_) {
    case Kind::Text: return std::string(text_);
    case Kind::Int: return std::to_string(int_);
    // err_ points at the caller's Error, which must still be alive at this point.
    case Kind::Err: return err_->text();
  }
  return "";
}

std::string FormatArg::quoted() const { return quote(plain()); }

std::string formatArgs(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    // A lone % at the very end has no verb after it and is copied as it stands.
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      out += fmt[i];
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
    } else if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    } else {
      // Only q is told apart; any other verb gives the plain text, whatever kind the argument has.
      out += verb == 'q' ? next->quoted() : next->plain();
      ++next;
    }
  }
  // Arguments left over after the last verb are ignored.
  return out;
}

}  // namespace zb
