// Reading and writing JSON bodies on the control API.
//
// Reading: a record declares its JSON keys once with a JsonFields builder;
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
#include "node/api/http_types.h"

namespace zb {

using JsonValue = nlohmann::ordered_json;

class JsonFields {
 public:
  using Filler = std::function<Error(const JsonValue&)>;

  JsonFields& text(std::string key, std::string& out);
  JsonFields& integer(std::string key, std::int64_t& out);
  // A field with its own reading rule, called only for non-null values.
  JsonFields& custom(std::string key, Filler fill);
  // A field whose rule also sees null, for fields where null is an error.
  JsonFields& customWithNull(std::string key, Filler fill);

  // Fills the fields from an object; null fills nothing; anything else is a
  // type error.
  Error fill(const JsonValue& v) const;

 private:
  struct Field {
    std::string key;
    Filler fill;
    bool seesNull;
  };
  const Field* find(const std::string& key) const;
  std::vector<Field> fields_;
};

// Reads a list of records, each element filled by describe.
template <typename T>
Error fillList(const JsonValue& v, std::vector<T>& out, const std::function<void(JsonFields&, T&)>& describe);

// The type error text for a value that is not what a field needs.
Error typeError(const JsonValue& v, const std::string& key, const char* want);

// Parses the first JSON value of text; what follows it is not read.
Result<JsonValue> parseFirstValue(const std::string& text);

// Fills fields from the request body; on failure writes the 400 reply with
// the reader's one-line description and returns false.
bool decode(HttpResponse& res, const HttpRequest& req, const JsonFields& fields);

// Sets Content-Type to application/json and writes status and value followed
// by a line feed.
void writeJSON(HttpResponse& res, int status, const Json& value);

// The failure body: {"error": text}.
inline Json errorBody(std::string text) { return Json::object({{"error", std::move(text)}}); }

template <typename T>
Error fillList(const JsonValue& v, std::vector<T>& out, const std::function<void(JsonFields&, T&)>& describe) {
  if (!v.is_array()) return typeError(v, "", "array");
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    T rec{};
    JsonFields f;
    describe(f, rec);
    if (Error e = f.fill(item)) return e;
    out.push_back(std::move(rec));
  }
  return Error();
}

}  // namespace zb

#endif  // ZB_NODE_API_JSON_H_
