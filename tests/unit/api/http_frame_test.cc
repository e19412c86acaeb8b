/*
 * Checks the parts of the HTTP layer that need no socket: splitting addresses, cleaning paths,
 * dispatching by method and pattern, and decoding JSON bodies. The router tests share a fixture
 * whose handlers echo the method and pattern they were registered with, so the response body tells
 * which route won. The decoding tests bind a small struct to its JSON fields and pass whole bodies
 * to decode, which either fills the struct or writes a 400 response. Most tests are tables, traced
 * by input so that a failure names its case.
 */
#include <gtest/gtest.h>

#include "node/api/address.h"
#include "node/api/json.h"
#include "node/api/router.h"

namespace zb {
namespace {

TEST(Address, SplitAndLoopbackTable) {
  struct Case {
    std::string in;
    bool splits;
    std::string host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:0", true, "127.0.0.1", true},
      {"[::1]:0", true, "::1", true},
      {"localhost:8080", true, "localhost", true},
      {"LOCALHOST:0", true, "LOCALHOST", false},
      {":0", true, "", false},
      {"0.0.0.0:1", true, "0.0.0.0", false},
      {"127.0.0.2:1", true, "127.0.0.2", false},
      {"127.0.0.1", false, "", false},
      {"::1:0", false, "", false},
      {"[::1]", false, "", false},
      {"[::1:0", false, "", false},
      {"[::1]x:0", false, "", false},
      {"]127.0.0.1:0", false, "", false},
      {"127.0.0.1:99999", true, "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<HostPort> hp = splitHostPort(c.in);
    // ASSERT ends the test on a mismatch, because the host below may only be read from a result
    // that holds a value.
    ASSERT_EQ(hp.ok(), c.splits) << hp.error().text();
    if (!c.splits) continue;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(isLoopbackHost(hp->host), c.loopback);
  }
}

// A trailing slash survives cleaning, so /x//y/ gives /x/y/, but a path ending in two dots comes
// out without one: /a/b/.. gives /a. Going above the root stays at the root.
TEST(Router, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/health", "/health"},   {"//health", "/health"}, {"/a/../health", "/health"},
      {"/./health", "/health"}, {"/health/", "/health/"}, {"/a/b/..", "/a"},
      {"/..", "/"},             {"/", "/"},               {"/x//y/", "/x/y/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string m : {"POST", "GET", "DELETE"}) {
      for (std::string p : {"/links/pull", "/links/{id}", "/links/{id}/get", "/health"}) {
        // Leaves five routes: POST /links/pull, GET /health, POST /links/{id}/get, and GET and
        // DELETE on /links/{id}. Some paths thus match two patterns with different methods.
        if ((p == "/links/pull" && m != "POST") || (p == "/health" && m != "GET") ||
            (p == "/links/{id}/get" && m != "POST") || (p == "/links/{id}" && m == "POST")) {
          continue;
        }
        // m and p are captured by copy, since the handler runs after the loop variables are gone.
        r.add(m, p, [m, p](HttpRequest& req, HttpResponse& res) {
          res.status = 200;
          res.body = m + " " + p + " id=" + req.pathValue("id");
        });
      }
    }
  }
  HttpResponse run(std::string method, std::string path, std::string query = "") {
    HttpRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.query = std::move(query);
    HttpResponse res;
    r.route(req, res);
    return res;
  }
  // Returns the first value whose name matches exactly, or an empty string when the header is
  // absent.
  static std::string header(const HttpResponse& res, const std::string& name) {
    for (const auto& [k, v] : res.headers) {
      if (k == name) return v;
    }
    return "";
  }
  Router r;
};

// A literal segment wins over {id} only if its method fits: POST /links/pull takes the literal
// route, while GET falls to /links/{id} with id=pull. A 405 lists the methods of every pattern
// that matches the path, sorted and with HEAD wherever GET is. Ids are unescaped after the path is
// split, so a%2Fb stays one segment and arrives as a/b.
TEST_F(RouterTest, DispatchTable) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;   // prefix of the body for 200
    std::string allow;  // for 405
  };
  const Case cases[] = {
      {"GET", "/health", 200, "GET /health id=", ""},
      {"HEAD", "/health", 200, "GET /health id=", ""},
      {"PUT", "/health", 405, "", "GET, HEAD"},
      {"POST", "/health", 405, "", "GET, HEAD"},
      {"GET", "/nope", 404, "", ""},
      {"GET", "/Health", 404, "", ""},
      {"POST", "/links/pull", 200, "POST /links/pull id=", ""},
      {"GET", "/links/pull", 200, "GET /links/{id} id=pull", ""},
      {"DELETE", "/links/serve", 200, "DELETE /links/{id} id=serve", ""},
      {"PUT", "/links/pull", 405, "", "DELETE, GET, HEAD, POST"},
      {"POST", "/links/a%2Fb/get", 200, "POST /links/{id}/get id=a/b", ""},
      {"GET", "/links/caf%C3%A9", 200, "GET /links/{id} id=caf\xc3\xa9", ""},
      {"GET", "/links/", 404, "", ""},
      {"GET", "/links/bad%zz", 400, "", ""},
      {"GET", "/links/a/get", 405, "", "POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpResponse res = run(c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_TRUE(res.body.starts_with(c.body)) << res.body;
    }
    if (c.status == 405) {
      EXPECT_EQ(header(res, "Allow"), c.allow);
    }
  }
}

// The path cleans to /health, which differs from the one asked for, so the answer is a redirect
// and not the handler's 200.
TEST_F(RouterTest, RedirectsToCleanPathKeepingQuery) {
  HttpResponse res = run("GET", "/links/../health", "a=1&b");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(header(res, "Location"), "/health?a=1&b");
}

// The defaults are what the table expects for fields that are absent or null.
struct Sample {
  std::string id;
  std::int64_t size = 0;
  std::vector<std::string> urls;
};

// The returned fields refer to s and write into it during decode, so s must outlive them. A wrong
// element in urls stops the reader after the elements before it have been stored.
JsonFields sampleFields(Sample& s) {
  JsonFields f;
  f.text("session_id", s.id).integer("size", s.size).custom("urls", [&s](const JsonValue& v) {
    if (!v.is_array()) return typeError(v, "urls", "[]string");
    // Without this, a second call for the same struct would extend the earlier list instead of
    // replacing it.
    s.urls.clear();
    for (const auto& u : v) {
      if (!u.is_string()) return typeError(u, "urls", "string");
      s.urls.push_back(u.get<std::string>());
    }
    return Error();
  });
  return f;
}

// Only the first JSON value counts, and text after it is ignored. Keys match in any case, the last
// duplicate wins, and null leaves the field as it was. Integers must be written plainly and fit 64
// signed bits, so 1e3 is refused, as is 9223372036854775808, one above the maximum.
TEST(Decode, BodyTable) {
  struct Case {
    std::string body;
    bool ok;
    std::string id;
    std::int64_t size;
  };
  // Pushes the last case past the body limit. The cut in the loop then removes only spaces, and
  // the value before them stays whole.
  const std::string big(kMaxBodyBytes, ' ');
  const Case cases[] = {
      {R"({"session_id":"a","size":5})", true, "a", 5},
      {R"({"SESSION_ID":"a","Size":7,"extra":[1,{"x":null}]})", true, "a", 7},
      {R"({"session_id":"a","session_id":"b"})", true, "b", 0},
      {R"({"Session_Id":"x","session_id":"a"})", true, "a", 0},
      {R"({"session_id":null,"size":null})", true, "", 0},
      {R"({"session_id":"a"} trailing garbage {)", true, "a", 0},
      {"null", true, "", 0},
      {R"({"size":9223372036854775807})", true, "", 9223372036854775807LL},
      {R"({"size":-3})", true, "", -3},
      {"", false, "", 0},
      {"   ", false, "", 0},
      {R"({"session_id":"a")", false, "", 0},
      {R"({"session_id":5})", false, "", 0},
      {R"({"size":"5"})", false, "", 0},
      {R"({"size":1.5})", false, "", 0},
      {R"({"size":1e3})", false, "", 0},
      {R"({"size":9223372036854775808})", false, "", 0},
      {R"([1,2])", false, "", 0},
      {R"("text")", false, "", 0},
      {R"({"urls":"stun:x"})", false, "", 0},
      {"{\"session_id\":\"a\"}" + big, true, "a", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    Sample s;
    HttpRequest req;
    req.body = c.body.substr(0, kMaxBodyBytes);
    HttpResponse res;
    bool ok = decode(res, req, sampleFields(s));
    EXPECT_EQ(ok, c.ok);
    if (!ok) {
      EXPECT_EQ(res.status, 400);
      EXPECT_TRUE(res.body.starts_with("{\"error\":\"json: ")) << res.body;
      // If the first line feed is also the last character, there is exactly one and it ends the
      // body.
      EXPECT_EQ(res.body.find('\n'), res.body.size() - 1) << "one line";
      continue;
    }
    EXPECT_EQ(s.id, c.id);
    EXPECT_EQ(s.size, c.size);
  }
}

// The 15 characters before the padding push the end of the string past the limit, so the cut takes
// away the closing quote and brace, and the value can't be completed.
TEST(Decode, ValueCutOffByTheLimitFails) {
  Sample s;
  HttpRequest req;
  std::string pad(kMaxBodyBytes, 'x');
  req.body = ("{\"session_id\":\"" + pad + "\"}").substr(0, kMaxBodyBytes);
  req.bodyCut = true;
  HttpResponse res;
  EXPECT_FALSE(decode(res, req, sampleFields(s)));
  EXPECT_EQ(res.status, 400);
}

}  // namespace
}  // namespace zb
