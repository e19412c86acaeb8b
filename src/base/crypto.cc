/*
 * Wraps OpenSSL's SHA-256, HMAC-SHA-256, random bytes and constant-time compare; the one-shot hash
 * runs on the same incremental object that callers can feed piece by piece.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace zb {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Only allocation can fail here, and nothing sensible can go on without it.
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, std::size_t len) {
  if (len > 0) EVP_DigestUpdate(ctx_, data, len);
}

Digest Sha256::peek() const {
  Digest d{};
  // Finalising ends a context, so a copy is finalised and ctx_ can take more data: update "a",
  // peek, update "b", peek gives the hashes of "a" and then "ab".
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, ctx_) != 1) std::abort();
  unsigned int n = 0;
  EVP_DigestFinal_ex(copy, d.data(), &n);
  EVP_MD_CTX_free(copy);
  return d;
}

Digest sha256(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.peek();
}

Digest hmacSha256(const void* key, std::size_t keyLen, std::string_view message) {
  Digest d{};
  unsigned int n = 0;
  static const unsigned char kEmpty = 0;
  // OpenSSL can read a null key as "keep the earlier key", so an empty key is passed as a valid
  // address with length 0.
  HMAC(EVP_sha256(), keyLen ? key : &kEmpty, static_cast<int>(keyLen),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), d.data(), &n);
  return d;
}

Error randomBytes(void* buf, std::size_t len) {
  // Success is exactly 1; 0 and -1 both mean that buf must not be used.
  if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(len)) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return makeError(text);
  }
  return Error();
}

bool constantTimeEqual(const void* a, std::size_t aLen, const void* b, std::size_t bLen) {
  // CRYPTO_memcmp reads aLen bytes from both sides, so unequal lengths must return first.
  if (aLen != bLen) return false;
  return CRYPTO_memcmp(a, b, aLen) == 0;
}

}  // namespace zb
