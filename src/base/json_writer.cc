/*
 * Builds JSON values and renders them as compact text. Each builder sets a kind and fills the
 * storage that kind uses. writeTo then switches on the kind and recurses through arrays and
 * objects, appending everything to one string. String values and keys alike go through
 * writeJsonString, so both get the same escaping.
 */
#include "base/json_writer.h"

#include "base/utf8.h"

namespace zb {

// An empty list still makes an array and is written as [], not null.
Json::Json(std::vector<std::string> list) : kind_(Kind::Array) {
  items_.reserve(list.size());
  for (auto& s : list) items_.emplace_back(std::move(s));
}

// Keys are neither sorted nor compared, so a key given twice is written twice.
Json Json::object(std::vector<Member> members) {
  Json j;
  j.kind_ = Kind::Object;
  j.members_ = std::move(members);
  return j;
}

Json Json::map(std::map<std::string, Json> members) {
  Json j;
  j.kind_ = Kind::Object;
  // std::map iterates in ascending key order, which fixes the written order. Its keys are const,
  // so they are copied while the values are moved.
  for (auto& [k, v] : members) j.members_.emplace_back(k, std::move(v));
  return j;
}

Json Json::array(std::vector<Json> items) {
  Json j;
  j.kind_ = Kind::Array;
  j.items_ = std::move(items);
  return j;
}

void Json::writeTo(std::string& out) const {
  switch (kind_) {
    case Kind::Null:
      out += "null";
      break;
    case Kind::Bool:
      // A Bool keeps its value in int_, as 0 or 1.
      out += int_ ? "true" : "false";
      break;
    case Kind::Int:
      out += std::to_string(int_);
      break;
    case Kind::String:
      writeJsonString(out, str_);
      break;
    case Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i) out += ',';
        items_[i].writeTo(out);
      }
      out += ']';
      break;
    case Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < members_.size(); ++i) {
        if (i) out += ',';
        writeJsonString(out, members_[i].first);
        out += ':';
        members_[i].second.writeTo(out);
      }
      out += '}';
      break;
  }
}

std::string Json::text() const {
  std::string out;
  writeTo(out);
  return out;
}

void writeJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8SequenceLength(s.substr(i));
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      std::string_view seq = s.substr(i, n);
      // These are the UTF-8 bytes of U+2028. JSON allows the character raw, but some readers take
      // it for a line end, as they do U+2029 below.
      if (seq == "\xe2\x80\xa8") {
        out += "\\u2028";
      } else if (seq == "\xe2\x80\xa9") {
        out += "\\u2029";
      } else {
        out += seq;
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace zb
