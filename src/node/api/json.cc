/*
 * Maps JSON request bodies onto C++ variables and writes JSON replies. A JsonFields holds one
 * filler per key, declared before decode() runs; decode() parses the body, and fill() then walks
 * the parsed object and hands values to the matching fillers. An Error from parsing or from a
 * filler travels back up to decode(), which turns it into the 400 reply.
 */
#include "node/api/json.h"

#include <limits>

#include "base/format.h"
#include "base/hex.h"

namespace zb {

namespace {

const char* kindName(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::object: return "object";
    case JsonValue::value_t::array: return "array";
    case JsonValue::value_t::string: return "string";
    case JsonValue::value_t::boolean: return "bool";
    case JsonValue::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace

Error typeError(const JsonValue& v, const std::string& key, const char* want) {
  std::string what = kindName(v);
  // Numbers are shown with their value: 5 for a string field "id" reads as "cannot read number 5".
  if (v.is_number()) what += " " + v.dump();
  if (key.empty()) return makeError(format("json: cannot read %s into %s", what, want));
  return makeError(format("json: cannot read %s into field %q of type %s", what, key, want));
}

JsonFields& JsonFields::text(std::string key, std::string& out) {
  std::string k = key;
  // The filler writes through a reference when fill() runs, so out must outlive this JsonFields. k
  // is a second copy of the key, since the first is moved into the field.
  return custom(std::move(key), [&out, k](const JsonValue& v) {
    if (!v.is_string()) return typeError(v, k, "string");
    out = v.get<std::string>();
    return Error();
  });
}

JsonFields& JsonFields::integer(std::string key, std::int64_t& out) {
  std::string k = key;
  return custom(std::move(key), [&out, k](const JsonValue& v) {
    // is_number_integer() is also true for unsigned values, which need the range check below.
    // 9223372036854775807 still fits, one more is a type error, and so is 1e3, which parses as
    // floating point.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<std::int64_t>();
      return Error();
    }
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
      out = static_cast<std::int64_t>(v.get<std::uint64_t>());
      return Error();
    }
    return typeError(v, k, "int64");
  });
}

JsonFields& JsonFields::custom(std::string key, Filler fill) {
  fields_.push_back(Field{std::move(key), std::move(fill), false});
  return *this;
}

JsonFields& JsonFields::customWithNull(std::string key, Filler fill) {
  fields_.push_back(Field{std::move(key), std::move(fill), true});
  return *this;
}

const JsonFields::Field* JsonFields::find(const std::string& key) const {
  for (const Field& f : fields_) {
    if (f.key == key) return &f;
  }
  // Folding waits until all fields have failed the exact match, so a field differing in case
  // cannot take a key that another spells exactly.
  std::string folded = toLowerAscii(key);
  for (const Field& f : fields_) {
    if (toLowerAscii(f.key) == folded) return &f;
  }
  return nullptr;
}

Error JsonFields::fill(const JsonValue& v) const {
  if (v.is_null()) return Error();
  if (!v.is_object()) return typeError(v, "", "object");
  for (const auto& [key, value] : v.items()) {
    const Field* f = find(key);
    // Members are visited in document order, so with "id" and then "ID" for one field the second
    // overwrites the first.
    if (f == nullptr || (value.is_null() && !f->seesNull)) continue;
    // The first error ends the walk; fields filled before it keep their new values.
    if (Error e = f->fill(value)) return e;
  }
  return Error();
}

Result<JsonValue> parseFirstValue(const std::string& text) {
  JsonValue result;
  nlohmann::detail::json_sax_dom_parser<JsonValue> sax(result, false);
  // The last argument turns strict mode off, so text after the first value is no error.
  bool ok = JsonValue::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, false);
  if (ok && !sax.is_errored()) return result;
  // Parse again with exceptions on, only to obtain the reader's description.
  try {
    nlohmann::detail::json_sax_dom_parser<JsonValue> loud(result, true);
    JsonValue::sax_parse(text.begin(), text.end(), &loud, nlohmann::detail::input_format_t::json, false);
  } catch (const JsonValue::exception& e) {
    std::string what = e.what();
    // Cuts the library's "[json.exception...] " tag; the 2 skips the bracket and the space.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
      what = what.substr(close + 2);
    }
    return makeError("json: " + what);
  }
  return makeError("json: malformed body");
}

bool decode(HttpResponse& res, const HttpRequest& req, const JsonFields& fields) {
  Result<JsonValue> parsed = parseFirstValue(req.body);
  // On failure the record may be partly filled, so callers must stop when this returns false.
  Error err = parsed.ok() ? fields.fill(*parsed) : parsed.error();
  if (!err) return true;
  writeJSON(res, 400, errorBody(err.text()));
  return false;
}

void writeJSON(HttpResponse& res, int status, const Json& value) {
  res.setHeader("Content-Type", "application/json");
  res.status = status;
  res.body = value.text();
  res.body += '\n';
}

}  // namespace zb
