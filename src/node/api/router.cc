/*
 * Finds the handler for a request by comparing path segments one by one against each registered
 * pattern, in the order they were added. route() first redirects paths that are not clean, then
 * splits, then decodes, then matches, and it gathers the methods of patterns that fit the path but
 * not the method, to tell 405 from 404.
 */
#include "node/api/router.h"

#include <algorithm>
#include <set>

namespace zb {

namespace {

std::vector<std::string> splitSegments(std::string_view path) {
  std::vector<std::string> out;
  // "/a/b" gives "a" and "b"; "/a/" gives "a" and an empty segment, so a trailing slash makes a
  // different path. "/" gives one empty segment.
  std::size_t i = 1;  // past the leading slash
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool isCapture(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
    // Both digits must be present and valid: "%4" at the end of s fails here because lo is -1.
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2F", hi is 2 and lo is 15, which gives 47, the slash.
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so the result cannot climb above the root:
      // "/../a/./b/../c/" becomes "/a/c/".
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : kept) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  // The root has already returned above, so its slash is not doubled.
  if (!path.empty() && path.back() == '/') out += '/';
  return out;
}

void plainReply(HttpResponse& res, int status, std::string_view text) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = std::string(text) + "\n";
}

void Router::add(std::string method, std::string_view pattern, HttpHandler h) {
  routes_.push_back(Route{std::move(method), splitSegments(pattern), std::move(h)});
}

void Router::route(HttpRequest& req, HttpResponse& res) const {
  std::string clean = cleanPath(req.path);
  if (clean != req.path) {
    // The query is carried over unchanged, as only the path was cleaned.
    std::string location = req.query.empty() ? clean : clean + "?" + req.query;
    res.setHeader("Location", location);
    plainReply(res, 301, "Moved Permanently");
    return;
  }
  // Splitting comes before decoding, so an escaped slash stays inside its segment instead of
  // making a new one.
  std::vector<std::string> segs = splitSegments(req.path);
  for (auto& s : segs) {
    auto decoded = percentDecode(s);
    if (!decoded) {
      plainReply(res, 400, "Bad Request");
      return;
    }
    s = std::move(*decoded);
  }
  std::set<std::string> allowed;
  for (const Route& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    std::map<std::string, std::string> values;
    bool match = true;
    for (std::size_t i = 0; i < segs.size() && match; ++i) {
      const std::string& p = r.segments[i];
      if (isCapture(p)) {
        match = !segs[i].empty();
        values[p.substr(1, p.size() - 2)] = segs[i];
      } else {
        match = p == segs[i];
      }
    }
    if (!match) continue;
    // The first pattern that fits both path and method wins; pathValues is set only for the
    // handler that runs.
    if (r.method == req.method || (r.method == "GET" && req.method == "HEAD")) {
      req.pathValues = std::move(values);
      r.handler(req, res);
      return;
    }
    allowed.insert(r.method);
    if (r.method == "GET") allowed.insert("HEAD");
  }
  // No method was gathered, so no pattern has this path at all.
  if (allowed.empty()) {
    plainReply(res, 404, "404 page not found");
    return;
  }
  std::string allow;
  for (const auto& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  res.setHeader("Allow", allow);
  plainReply(res, 405, "Method Not Allowed");
}

}  // namespace zb
