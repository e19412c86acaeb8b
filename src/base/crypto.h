// Cryptographic primitives over OpenSSL: SHA-256, HMAC-SHA256, the secure
// random source and constant-time comparison. All functions are safe from any
// thread; a Sha256 object is used by one thread at a time.
#ifndef ZB_BASE_CRYPTO_H_
#define ZB_BASE_CRYPTO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace zb {

using Digest = std::array<std::uint8_t, 32>;

// A running SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t len);
  // The digest of everything fed so far; the running state is left intact.
  Digest peek() const;

 private:
  EVP_MD_CTX* ctx_;
};

Digest sha256(std::string_view data);
Digest hmacSha256(const void* key, std::size_t keyLen, std::string_view message);

// Fills buf from the cryptographically secure source.
Error randomBytes(void* buf, std::size_t len);

// Compares over the whole length without stopping at the first difference;
// the time depends only on the length. Different lengths compare unequal.
bool constantTimeEqual(const void* a, std::size_t aLen, const void* b, std::size_t bLen);

}  // namespace zb

#endif  // ZB_BASE_CRYPTO_H_
