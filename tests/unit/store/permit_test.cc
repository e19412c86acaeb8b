/*
 * Holds the permit functions to fixed HMAC-SHA256 tags, so a change in the message format or the
 * key handling turns a verdict. permitMessage() is compared with the literal text id|size|hash.
 * permitValid() runs over a table in which each refused row changes just one input of the first,
 * accepted row.
 */
#include "node/store/permit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zb {
namespace {

// Tags below were computed outside this code base, with
// `openssl dgst -sha256 -mac HMAC -macopt hexkey:...` and Python's hmac
// module, which agree.
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// kTag belongs to exactly these 32 bytes, so another length or order would fail the rows that
// expect this key to be accepted.
std::vector<std::uint8_t> sequentialKey() {  // 00 01 .. 1f
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}
// Longer than the hash's block, so HMAC hashes the key first.
const std::vector<std::uint8_t> kLongKey(100, 0xa5);

// Tag of kId|9437184|kSha under sequentialKey().
const std::string kTag = "7a20be3b2a84cad36d3b277c12960c71e662482d05ae126678f8d43bdbf97e44";
// Tag of kId|1|kSha under kLongKey.
const std::string kLongKeyTag = "427b1d69dd5c9b1f8dbc41966fe10150f72c24a98d5fe24dac988c74e9d026fa";

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The id and hash are folded to lower case before they are joined, so both spellings of a chunk
// give one message and one tag.
TEST(Permit, MessageLowerCasesIdAndHash) {
  EXPECT_EQ(permitMessage(upper(kId), 9437184, upper(kSha)), kId + "|9437184|" + kSha);
  EXPECT_EQ(permitMessage(kId, 1, kSha), kId + "|1|" + kSha);
}

TEST(Permit, Verdicts) {
  const std::vector<std::uint8_t> key = sequentialKey();
  const std::vector<std::uint8_t> otherKey(32, 0x01);
  const std::vector<std::uint8_t> noKey;
  // One digit changes and the length stays 64, so the refusal must come from the character.
  std::string nonHex = kTag;
  nonHex[10] = 'g';
  struct Case {
    const char* what;
    // A reference: the key vectors must outlive the table.
    const std::vector<std::uint8_t>& key;
    std::string id;
    std::int64_t size;
    std::string sha;
    std::string permit;
    bool valid;
  };
  // The tags of 62, 63 and 66 digits make 31 bytes, a split byte and 33 bytes. Neither a prefix of
  // the right tag nor the tag with more behind it may pass.
  const Case cases[] = {
      {"lower-case tag", key, kId, 9437184, kSha, kTag, true},
      {"upper-case tag", key, kId, 9437184, kSha, upper(kTag), true},
      {"upper-case id and hash", key, upper(kId), 9437184, upper(kSha), kTag, true},
      {"key longer than a block", kLongKey, kId, 1, kSha, kLongKeyTag, true},
      {"other size", key, kId, 9437183, kSha, kTag, false},
      {"other chunk", key, "1f8fad5b-d9cb-469f-a165-70867728950e", 9437184, kSha, kTag, false},
      {"other hash", key, kId, 9437184, std::string(64, 'a'), kTag, false},
      {"other key", otherKey, kId, 9437184, kSha, kTag, false},
      {"no key", noKey, kId, 9437184, kSha, kTag, false},
      {"62 digits", key, kId, 9437184, kSha, kTag.substr(0, 62), false},
      {"63 digits", key, kId, 9437184, kSha, kTag.substr(0, 63), false},
      {"66 digits", key, kId, 9437184, kSha, kTag + "00", false},
      {"not hexadecimal", key, kId, 9437184, kSha, nonHex, false},
      {"empty", key, kId, 9437184, kSha, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(permitValid(c.key, c.id, c.size, c.sha, c.permit), c.valid) << c.what;
  }
}

// A permit is not used up by a check: the same arguments give the same verdict again.
TEST(Permit, AcceptedAgainWhenPresentedTwice) {
  const std::vector<std::uint8_t> key = sequentialKey();
  EXPECT_TRUE(permitValid(key, kId, 9437184, kSha, kTag));
  EXPECT_TRUE(permitValid(key, kId, 9437184, kSha, kTag));
}

}  // namespace
}  // namespace zb
