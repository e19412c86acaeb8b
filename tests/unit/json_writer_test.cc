/*
 * Checks byte for byte the JSON written for strings, event lines and records, and the output of
 * the small formatter.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "node/event_stream.h"

namespace zb {
namespace {

// Angle brackets, the ampersand and the separators U+2028 and U+2029 are escaped too, while other
// valid UTF-8 passes through. Each byte of a broken sequence here gets its own replacement
// character: the three bytes of the surrogate give three.
TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff", "\"bad\\ufffd\""},
      {"\xc3", "\"\\ufffd\""},                          // cut-off sequence
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},               // overlong form
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},    // surrogate
      {"\x7f/", "\"\x7f/\""},
  };
  for (const Case& c : cases) {
    std::string out;
    writeJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << quote(c.in);
  }
}

TEST(JsonWriter, EventLineSortsKeysAndEndsWithOneLineFeed) {
  // Keys are sorted by byte value, so the capital puts Zed before addr. The size is the lowest
  // 64-bit integer, written as a subtraction because its digits without the sign do not fit a
  // signed literal.
  Event e{{"version", "0.3.0"},
          {"roles", std::vector<std::string>{"upload", "peer"}},
          {"event", "ready"},
          {"addr", "127.0.0.1:1"},
          {"size", -9223372036854775807LL - 1},
          {"Zed", 0}};
  EXPECT_EQ(eventLine(e),
            "{\"Zed\":0,\"addr\":\"127.0.0.1:1\",\"event\":\"ready\",\"roles\":[\"upload\",\"peer\"],"
            "\"size\":-9223372036854775808,\"version\":\"0.3.0\"}\n");
}

TEST(JsonWriter, RecordsKeepTheirFieldOrder) {
  Json desc = Json::object({{"type", "answer"}, {"sdp", "v=0\r\n"}});
  EXPECT_EQ(Json::map({{"answer", desc}}).text(), "{\"answer\":{\"type\":\"answer\",\"sdp\":\"v=0\\r\\n\"}}");
  EXPECT_EQ(Json::object({{"ok", true}, {"code", "HASH"}, {"error", Json()}}).text(),
            "{\"ok\":true,\"code\":\"HASH\",\"error\":null}");
}

TEST(Format, Verbs) {
  // The q verb quotes and escapes, and the v verb prints an error as its full text, code included.
  EXPECT_EQ(format("a %s %d %q %v %%", "x", 42, "C:\\d\n", codedError("HASH", "hash mismatch")),
            "a x 42 \"C:\\\\d\\n\" HASH: hash mismatch %");
  EXPECT_EQ(quote(std::string("\x01\xff\xc3\xa9\a", 5)), "\"\\x01\\xff\xc3\xa9\\a\"");
}

}  // namespace
}  // namespace zb
