/*
 * Looks up and replaces header fields by a linear scan that ignores case, so the first match in
 * list order counts.
 */
#include "node/api/http_types.h"

#include <strings.h>

namespace zb {

namespace {
bool equalFoldAscii(std::string_view a, std::string_view b) {
  // Sizes are compared first because the views need no terminator and the length bounds the read.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldAscii(k, name)) return v;
  }
  return "";
}

std::string HttpRequest::pathValue(const std::string& key) const {
  auto it = pathValues.find(key);
  return it == pathValues.end() ? "" : it->second;
}

void HttpResponse::setHeader(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (equalFoldAscii(k, name)) {
      // The entry keeps its place but takes the new spelling.
      k = std::string(name);
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace zb
