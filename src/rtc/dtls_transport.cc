#include "rtc/dtls_transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

namespace zb::rtc {

namespace {

// A handshake not done this long after it began will not be: by then a
// client has sent its first flight five times (at 0, 1, 3, 7 and 15 s).
constexpr std::chrono::seconds kHandshakeLimit(16);

// Record size limit for handshake messages. SCTP packets are smaller still,
// so no datagram we send exceeds a safe UDP payload on any path.
constexpr long kMtu = 1200;

// Suites for ECDSA certificates (ours and those of browsers) and RSA ones
// (older peers), forward secret and authenticated encryption only.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";

// The use_srtp extension (RFC 5764), offered as a client and answered as a
// server. No SRTP is ever sent on a data-only connection, and browsers do
// not ask for it there, but pion and the stacks built on its DTLS end the
// handshake when the extension is missing, in either role.
constexpr const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";

std::string opensslReason() {
  unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

BIO_METHOD* datagramMethod(int (*write)(BIO*, const char*, int), int (*read)(BIO*, char*, int),
                           long (*ctrl)(BIO*, int, long, void*)) {
  // Created once and shared by every transport; OpenSSL keeps no per-method
  // state, so it is never freed.
  static BIO_METHOD* method = [&] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zb-dtls-datagram");
    BIO_meth_set_write(m, write);
    BIO_meth_set_read(m, read);
    BIO_meth_set_ctrl(m, ctrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

}  // namespace

DtlsTransport::DtlsTransport(EventLoop& loop, std::shared_ptr<const Certificate> cert,
                             std::vector<Digest> remoteFingerprints, Callbacks callbacks)
    : cert_(std::move(cert)),
      remoteFingerprints_(std::move(remoteFingerprints)),
      cb_(std::move(callbacks)),
      timer_(loop),
      deadline_(loop) {}

DtlsTransport::~DtlsTransport() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(EventLoop& loop, std::shared_ptr<const Certificate> cert,
                                                             bool client, std::vector<Digest> remoteFingerprints,
                                                             Callbacks callbacks) {
  std::unique_ptr<DtlsTransport> t(
      new DtlsTransport(loop, std::move(cert), std::move(remoteFingerprints), std::move(callbacks)));
  if (Error e = t->init(client)) return e;
  return t;
}

Error DtlsTransport::init(bool client) {
  ERR_clear_error();
  ctx_ = SSL_CTX_new(DTLS_method());
  if (ctx_ == nullptr) return makeError("cannot create DTLS context: " + opensslReason());
  bool ok = SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_set_cipher_list(ctx_, kCiphers) == 1 && SSL_CTX_set1_groups_list(ctx_, "X25519:P-256") == 1 &&
            SSL_CTX_use_certificate(ctx_, cert_->cert()) == 1 && SSL_CTX_use_PrivateKey(ctx_, cert_->key()) == 1 &&
            SSL_CTX_set_tlsext_use_srtp(ctx_, kSrtpProfiles) == 0;  // 0 is success here
  if (!ok) return makeError("cannot configure DTLS: " + opensslReason());
  // Peers present self-signed certificates; verifyPeer accepts exactly the
  // one whose fingerprint was signalled.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &DtlsTransport::verifyPeer);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU);

  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) return makeError("cannot create DTLS session: " + opensslReason());
  SSL_set_app_data(ssl_, this);
  SSL_set_mtu(ssl_, kMtu);
  BIO* bio = BIO_new(datagramMethod(&DtlsTransport::bioWrite, &DtlsTransport::bioRead, &DtlsTransport::bioCtrl));
  if (bio == nullptr) return makeError("cannot create DTLS BIO: " + opensslReason());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  if (client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  return Error();
}

void DtlsTransport::start() {
  if (phase_ != Phase::Idle) return;
  beginHandshake();
  advance();
}

void DtlsTransport::beginHandshake() {
  phase_ = Phase::Handshaking;
  // A server hears nothing from a peer that never starts, and OpenSSL
  // would wait for its first flight forever.
  deadline_.start(kHandshakeLimit, [this] {
    if (phase_ == Phase::Handshaking) fail("DTLS handshake did not finish in time");
  });
}

void DtlsTransport::receive(const std::uint8_t* data, std::size_t len) {
  // A client's first flight can arrive before our own ICE check completes;
  // the handshake then simply starts here.
  if (phase_ == Phase::Idle) beginHandshake();
  if (phase_ == Phase::Ended) return;
  inData_ = data;
  inLen_ = len;
  advance();
  inData_ = nullptr;
  inLen_ = 0;
}

Error DtlsTransport::send(const void* data, std::size_t len) {
  if (phase_ != Phase::Connected) return makeError("DTLS transport is not connected");
  // The queue is cleared per datagram read and after every failure; a stale
  // entry could only colour the reason of a write that failed anyway.
  int n = SSL_write(ssl_, data, static_cast<int>(len));
  if (n != static_cast<int>(len)) {
    Error e = makeError("DTLS write failed: " + opensslReason());
    ERR_clear_error();
    return e;
  }
  return Error();
}

void DtlsTransport::close() {
  if (phase_ == Phase::Connected && !closeSent_) {
    closeSent_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
  phase_ = Phase::Ended;
  timer_.cancel();
  deadline_.cancel();
}

void DtlsTransport::advance() {
  if (phase_ == Phase::Handshaking) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r != 1) {
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        armTimer();
      } else if (peerRejected_) {
        fail("peer certificate does not match the fingerprint in the remote description");
      } else {
        fail("DTLS handshake failed (" + opensslReason() + ")");
      }
      return;
    }
    // verifyPeer already refused a mismatch; checking again here keeps the
    // guarantee even if a future OpenSSL skipped the callback.
    X509* peer = SSL_get0_peer_certificate(ssl_);
    if (peer == nullptr || !fingerprintMatches(peer)) {
      fail("peer certificate does not match the fingerprint in the remote description");
      return;
    }
    phase_ = Phase::Connected;
    timer_.cancel();
    deadline_.cancel();
    cb_.onConnected();
  }
  if (phase_ == Phase::Connected) readRecords();
}

void DtlsTransport::readRecords() {
  // SSL_get_error reports any entry left in this thread's error queue, by
  // this connection or another, as a failure of the read. Clearing an empty
  // queue still walks all its slots, once per record: look first.
  if (ERR_peek_error() != 0) ERR_clear_error();
  std::uint8_t buf[16384 + 256];
  for (;;) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      cb_.onData(buf, static_cast<std::size_t>(n));
      if (phase_ != Phase::Connected) return;
      // Another read would only report that the datagram is used up,
      // unless it held more than one record.
      if (inData_ == nullptr && SSL_has_pending(ssl_) == 0) break;
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
    if (err == SSL_ERROR_ZERO_RETURN) {
      phase_ = Phase::Ended;
      timer_.cancel();
      cb_.onClosed();
      return;
    }
    fail("DTLS receive failed (" + opensslReason() + ")");
    return;
  }
  armTimer();
}

void DtlsTransport::armTimer() {
  struct timeval tv {};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return;
  auto ms = std::chrono::milliseconds(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
  timer_.start(ms, [this] {
    if (phase_ == Phase::Ended) return;
    ERR_clear_error();
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      fail("DTLS handshake timed out (" + opensslReason() + ")");
      return;
    }
    armTimer();
  });
}

void DtlsTransport::fail(const std::string& what) {
  // The error queue is this thread's, shared by every connection: what this
  // failure left there must not be read as the next one's.
  ERR_clear_error();
  bool started = phase_ != Phase::Ended;
  phase_ = Phase::Ended;
  timer_.cancel();
  deadline_.cancel();
  if (started) cb_.onFailed(makeError(what));
}

bool DtlsTransport::fingerprintMatches(X509* peer) const {
  auto fp = certificateFingerprint(peer);
  if (!fp.ok()) return false;
  return std::find(remoteFingerprints_.begin(), remoteFingerprints_.end(), fp.value()) != remoteFingerprints_.end();
}

int DtlsTransport::verifyPeer(int, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<DtlsTransport*>(SSL_get_app_data(ssl));
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr && self->fingerprintMatches(leaf)) return 1;
  self->peerRejected_ = true;
  return 0;
}

int DtlsTransport::bioWrite(BIO* b, const char* data, int len) {
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  self->cb_.sendDatagram(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len));
  return len;
}

int DtlsTransport::bioRead(BIO* b, char* out, int len) {
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (self->inData_ == nullptr) {
    BIO_set_retry_read(b);
    return -1;
  }
  // A datagram larger than the buffer is truncated, as a UDP socket would.
  int n = std::min(len, static_cast<int>(self->inLen_));
  std::memcpy(out, self->inData_, static_cast<std::size_t>(n));
  self->inData_ = nullptr;
  self->inLen_ = 0;
  return n;
}

long DtlsTransport::bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kMtu;
    default:
      return 0;
  }
}

}  // namespace zb::rtc
