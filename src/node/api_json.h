// Reading and writing JSON bodies on the control API.
//
// Reading: a record declares its JSON keys once with a jsonFields builder;
// decode() fills it from the first JSON value of a request body. Keys match
// exactly or, failing that, without regard to case; unknown keys are
// ignored; of duplicate keys the later wins; null leaves a field as it was.
#ifndef ZB_NODE_API_JSON_H_
#define ZB_NODE_API_JSON_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_writer.h"
#include "node/http_types.h"

namespace zb {

using jsonValue = nlohmann::ordered_json;

class jsonFields {
 public:
  using filler = std::function<Error(const jsonValue&)>;

  jsonFields& text(std::string key, std::string& out);
  jsonFields& integer(std::string key, std::int64_t& out);
  // A field with its own reading rule, called only for non-null values.
  jsonFields& custom(std::string key, filler fill);
  // A field whose rule also sees null, for fields where null is an error.
  jsonFields& customWithNull(std::string key, filler fill);

  // Fills the fields from an object; null fills nothing; anything else is a
  // type error.
  Error fill(const jsonValue& v) const;

 private:
  struct field {
    std::string key;
    filler fill;
    bool seesNull;
  };
  const field* find(const std::string& key) const;
  std::vector<field> fields_;
};

// Reads a list of records, each element filled by describe.
template <typename T>
Error fillList(const jsonValue& v, std::vector<T>& out, const std::function<void(jsonFields&, T&)>& describe);

// The type error text for a value that is not what a field needs.
Error typeError(const jsonValue& v, const std::string& key, const char* want);

// Parses the first JSON value of text; what follows it is not read.
Result<jsonValue> parseFirstValue(const std::string& text);

// Fills fields from the request body; on failure writes the 400 reply with
// the reader's one-line description and returns false.
bool decode(httpResponse& res, const httpRequest& req, const jsonFields& fields);

// Sets Content-Type to application/json and writes status and value followed
// by a line feed.
void writeJSON(httpResponse& res, int status, const Json& value);

// The failure body: {"error": text}.
inline Json errorBody(std::string text) { return Json::object({{"error", std::move(text)}}); }

template <typename T>
Error fillList(const jsonValue& v, std::vector<T>& out, const std::function<void(jsonFields&, T&)>& describe) {
  if (!v.is_array()) return typeError(v, "", "array");
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    T rec{};
    jsonFields f;
    describe(f, rec);
    if (Error e = f.fill(item)) return e;
    out.push_back(std::move(rec));
  }
  return Error();
}

}  // namespace zb

#endif  // ZB_NODE_API_JSON_H_
