/*
 * Builds a self-signed certificate in memory: generate() makes a key, fills in the fields from
 * random bytes and fixed offsets from the current time, signs, and then hashes the result with
 * certificateFingerprint(). The order matters, because the signature covers the fields before it
 * and the hash covers the signature too.
 */
#include "rtc/certificate.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/hex.h"

namespace zb::rtc {

void Certificate::KeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
void Certificate::CertFree::operator()(X509* c) const { X509_free(c); }

Result<Digest> certificateFingerprint(X509* cert) {
  Digest d{};
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), d.data(), &len) != 1 || len != d.size()) {
    return makeError("cannot hash certificate");
  }
  return d;
}

Result<std::shared_ptr<const Certificate>> Certificate::generate() {
  std::shared_ptr<Certificate> c(new Certificate());
  c->key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  c->cert_.reset(X509_new());
  if (!c->key_ || !c->cert_) return makeError("cannot create DTLS key");
  X509* x = c->cert_.get();

  unsigned char serial[16];
  if (Error e = randomBytes(serial, sizeof serial)) return e;
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  // BN_free() accepts null, so this also serves a failed BN_bin2bn().
  BN_free(bn);

  // A common name that differs between connections, so that nothing can
  // link two of them by their certificates.
  std::string cn = hexEncode(serial, 8);
  X509_NAME* name = X509_get_subject_name(x);
  // X.509 counts versions from zero, so 2 means v3. The issuer is the subject's own name, as
  // self-signing requires, and the chain stops at the first failure, so nothing is signed unless
  // every field was set.
  ok = ok && X509_set_version(x, 2) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                  -1, -1, 0) == 1 &&
       X509_set_issuer_name(x, name) == 1 && X509_gmtime_adj(X509_getm_notBefore(x), -86400) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400) != nullptr && X509_set_pubkey(x, c->key_.get()) == 1 &&
       X509_sign(x, c->key_.get(), EVP_sha256()) > 0;
  if (!ok) return makeError("cannot create DTLS certificate");

  auto fp = certificateFingerprint(x);
  if (!fp.ok()) return fp.error();
  c->fingerprint_ = fp.value();
  return std::shared_ptr<const Certificate>(std::move(c));
}

}  // namespace zb::rtc
