// A small JSON value and its compact writer, for event lines and control-API
// replies. The writer's rules differ from common libraries on purpose, so
// that every line is safe to embed and exactly one line:
// "<", ">" and "&" are written as \u003c, \u003e and \u0026; U+2028 and
// U+2029 are escaped; every byte that is not part of valid UTF-8 becomes
// \ufffd; integers are plain decimal. Objects keep the order their builder
// gave; Json::map() builds one in byte-wise ascending key order.
#ifndef ZB_BASE_JSON_WRITER_H_
#define ZB_BASE_JSON_WRITER_H_

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zb {

class Json {
 public:
  using Member = std::pair<std::string, Json>;

  Json() : kind_(Kind::Null) {}
  Json(bool b) : kind_(Kind::Bool), int_(b) {}
  Json(int v) : kind_(Kind::Int), int_(v) {}
  Json(long v) : kind_(Kind::Int), int_(v) {}
  Json(long long v) : kind_(Kind::Int), int_(v) {}
  Json(const char* s) : kind_(Kind::String), str_(s) {}
  Json(std::string s) : kind_(Kind::String), str_(std::move(s)) {}
  Json(std::string_view s) : kind_(Kind::String), str_(s) {}
  Json(std::vector<std::string> list);

  // An object whose members are written in the given order (a record).
  static Json object(std::vector<Member> members);
  // An object whose members are written in byte-wise ascending key order (a map).
  static Json map(std::map<std::string, Json> members);
  static Json array(std::vector<Json> items);

  // Appends the compact text of this value to out (no trailing line feed).
  void writeTo(std::string& out) const;
  std::string text() const;

 private:
  enum class Kind { Null, Bool, Int, String, Array, Object };
  Kind kind_;
  std::int64_t int_ = 0;
  std::string str_;
  std::vector<Json> items_;
  std::vector<Member> members_;
};

// Appends s as a JSON string literal with the escaping described above.
void writeJsonString(std::string& out, std::string_view s);

}  // namespace zb

#endif  // ZB_BASE_JSON_WRITER_H_
