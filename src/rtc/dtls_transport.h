// DTLS 1.2 over the ICE component (OpenSSL). Datagrams keep their
// boundaries: a small BIO hands each record OpenSSL writes to ICE as one
// datagram and feeds each received datagram to OpenSSL on its own, which a
// plain memory BIO would not (it concatenates).
//
// A handshake that has not finished 16 s after it began fails the
// transport (a peer that never starts it would otherwise leave us waiting).
//
// Both roles offer and answer the use_srtp extension (RFC 5764) although
// no SRTP is ever sent: some stacks (pion and those on its DTLS) end a
// handshake that lacks it.
//
// The peer's certificate is accepted during the handshake only when its
// SHA-256 fingerprint is one of those in the remote description; otherwise
// the handshake fails with an alert and the transport reports failure.
//
// Threads: everything, callbacks included, on the network loop thread. The
// owner must not destroy the transport from inside one of its callbacks.
#ifndef ZB_RTC_DTLS_TRANSPORT_H_
#define ZB_RTC_DTLS_TRANSPORT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "rtc/certificate.h"
#include "rtc/event_loop.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace zb::rtc {

class DtlsTransport {
 public:
  struct Callbacks {
    std::function<void(const std::uint8_t* data, std::size_t len)> sendDatagram;
    std::function<void()> onConnected;  // handshake done, peer verified
    std::function<void(const std::uint8_t* data, std::size_t len)> onData;
    std::function<void(const Error& why)> onFailed;
    std::function<void()> onClosed;  // the peer sent close_notify
  };

  // client: we start the handshake (our a=setup is active).
  static Result<std::unique_ptr<DtlsTransport>> create(EventLoop& loop, std::shared_ptr<const Certificate> cert,
                                                       bool client, std::vector<Digest> remoteFingerprints,
                                                       Callbacks callbacks);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Starts the handshake; a client sends its first flight.
  void start();
  // One datagram that ICE received and whose first byte marks it as DTLS.
  void receive(const std::uint8_t* data, std::size_t len);
  // Sends one application-data record; an error before the handshake is
  // done or after the transport ended.
  Error send(const void* data, std::size_t len);
  // Sends close_notify once, when connected.
  void close();

 private:
  enum class Phase { Idle, Handshaking, Connected, Ended };

  DtlsTransport(EventLoop& loop, std::shared_ptr<const Certificate> cert, std::vector<Digest> remoteFingerprints,
                Callbacks callbacks);
  Error init(bool client);
  void beginHandshake();
  void advance();
  void readRecords();
  void armTimer();
  void fail(const std::string& what);
  bool fingerprintMatches(X509* peer) const;
  static int verifyPeer(int preverified, X509_STORE_CTX* store);
  static int bioWrite(BIO* b, const char* data, int len);
  static int bioRead(BIO* b, char* out, int len);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);

  const std::shared_ptr<const Certificate> cert_;
  const std::vector<Digest> remoteFingerprints_;
  const Callbacks cb_;
  EventLoop::Timer timer_;  // retransmission
  EventLoop::Timer deadline_;  // for the whole handshake
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;  // owns the BIO
  Phase phase_ = Phase::Idle;
  bool closeSent_ = false;
  bool peerRejected_ = false;  // verifyPeer refused the peer's certificate
  // The datagram being fed to OpenSSL, consumed by bioRead.
  const std::uint8_t* inData_ = nullptr;
  std::size_t inLen_ = 0;
};

}  // namespace zb::rtc

#endif  // ZB_RTC_DTLS_TRANSPORT_H_
