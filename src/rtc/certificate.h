// The DTLS identity of one connection: a fresh ECDSA P-256 key and a
// self-signed certificate, and the SHA-256 fingerprint of its DER form that
// goes into our session descriptions. Peers identify each other by that
// fingerprint alone, so names and dates carry no meaning.
//
// Immutable after creation; any thread may read it.
#ifndef ZB_RTC_CERTIFICATE_H_
#define ZB_RTC_CERTIFICATE_H_

#include <memory>

#include "base/crypto.h"
#include "base/error.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace zb::rtc {

class Certificate {
 public:
  static Result<std::shared_ptr<const Certificate>> generate();

  EVP_PKEY* key() const { return key_.get(); }
  X509* cert() const { return cert_.get(); }
  const Digest& fingerprint() const { return fingerprint_; }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const;
  };
  struct CertFree {
    void operator()(X509* c) const;
  };
  Certificate() = default;

  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::unique_ptr<X509, CertFree> cert_;
  Digest fingerprint_{};
};

// SHA-256 over the DER encoding of cert.
Result<Digest> certificateFingerprint(X509* cert);

}  // namespace zb::rtc

#endif  // ZB_RTC_CERTIFICATE_H_
