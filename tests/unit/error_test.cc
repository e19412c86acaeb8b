/*
 * Checks how errors build their text and code as they are wrapped, and that a result holds a value
 * or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace zb {
namespace {

TEST(Error, TextAndCodeAlongTheChain) {
  struct Case {
    Error err;
    std::string text;
    std::string code;
  };
  // A plain prefix keeps the inner code, while a new code goes in front and replaces it as the
  // answer of code(). An error made without one answers IO, which its text does not show.
  const Case cases[] = {
      {Error(), "", ""},
      {makeError("boom"), "boom", "IO"},
      {codedError("HASH", "hash mismatch"), "HASH: hash mismatch", "HASH"},
      {wrapError("remote description: ", makeError("bad sdp")), "remote description: bad sdp", "IO"},
      {wrapError("link closed: ", codedError("CLOSED", "protocol")), "link closed: CLOSED: protocol", "CLOSED"},
      {codedError("SIZE", codedError("HASH", "inner")), "SIZE: HASH: inner", "SIZE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.text(), c.text);
    EXPECT_EQ(c.err.code(), c.code);
    EXPECT_EQ(c.err.ok(), c.text.empty());
  }
}

TEST(Error, ResultCarriesValueOrError) {
  Result<int> good(5);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  // error() may also be asked on success and then gives an error that is ok.
  EXPECT_TRUE(good.error().ok());
  Result<int> bad(codedError("SPACE", "budget"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), "SPACE");
}

}  // namespace
}  // namespace zb
