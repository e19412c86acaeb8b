// DTLS transports without ICE on one loop: two wired back to back, for what
// a connection's DTLS layer does with datagrams that carry no new data; and
// one against a bare OpenSSL end that asks for use_srtp.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "rtc/dtls_transport.h"
#include "rtc/event_loop.h"

namespace zb::rtc {
namespace {

using namespace std::chrono_literals;

SteadyTime soon() { return std::chrono::steady_clock::now() + 10s; }

using Datagram = std::vector<std::uint8_t>;

// One end: its transport and what its callbacks saw. Transports are made,
// used and destroyed on the loop thread only; the records are read by the
// test thread under mu.
struct End {
  std::unique_ptr<DtlsTransport> dtls;
  End* peer = nullptr;
  Signal connected, closed, failed;
  std::mutex mu;
  std::string failure;             // guarded by mu
  std::vector<std::string> data;   // guarded by mu
  std::vector<Datagram> sent;      // loop thread only
};

class RtcDtls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certA = Certificate::generate();
    auto certB = Certificate::generate();
    ASSERT_TRUE(certA.ok() && certB.ok());
    client.peer = &server;
    server.peer = &client;
    Error made;
    loop.call([&] {
      made = make(client, certA.value(), certB.value()->fingerprint(), true);
      if (made.ok()) made = make(server, certB.value(), certA.value()->fingerprint(), false);
      if (!made.ok()) return;
      server.dtls->start();
      client.dtls->start();
    });
    ASSERT_TRUE(made.ok()) << made.text();
    ASSERT_TRUE(client.connected.wait(soon()));
    ASSERT_TRUE(server.connected.wait(soon()));
  }

  void TearDown() override {
    loop.call([&] {
      client.dtls.reset();
      server.dtls.reset();
    });
  }

  Error make(End& end, std::shared_ptr<const Certificate> cert, const Digest& remote, bool isClient) {
    DtlsTransport::Callbacks cb;
    cb.sendDatagram = [this, &end](const std::uint8_t* p, std::size_t n) {
      end.sent.emplace_back(p, p + n);
      deliver(*end.peer, Datagram(p, p + n));
    };
    cb.onConnected = [&end] { end.connected.raise(); };
    cb.onData = [&end](const std::uint8_t* p, std::size_t n) {
      std::lock_guard<std::mutex> lock(end.mu);
      end.data.emplace_back(reinterpret_cast<const char*>(p), n);
    };
    cb.onFailed = [&end](const Error& why) {
      {
        std::lock_guard<std::mutex> lock(end.mu);
        end.failure = why.text();
      }
      end.failed.raise();
    };
    cb.onClosed = [&end] { end.closed.raise(); };
    auto t = DtlsTransport::create(loop, std::move(cert), isClient, {remote}, std::move(cb));
    if (!t.ok()) return t.error();
    end.dtls = std::move(t.value());
    return Error();
  }

  void deliver(End& to, Datagram d) {
    loop.post([&to, d = std::move(d)] {
      if (to.dtls) to.dtls->receive(d.data(), d.size());
    });
  }

  std::vector<std::string> dataAt(End& end) {
    std::lock_guard<std::mutex> lock(end.mu);
    return end.data;
  }

  std::string failureAt(End& end) {
    std::lock_guard<std::mutex> lock(end.mu);
    return end.failure;
  }

  // An entry left in the network thread's OpenSSL error queue, as a
  // failure of some other connection on that thread would leave it.
  void leaveStaleError() {
    loop.call([] { ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED); });
  }

  EventLoop loop;
  End client, server;
};

// Datagrams that yield no application data (a replayed record, the peer's
// close_notify) must be judged by themselves, not by what another
// connection left in the thread's error queue.
TEST_F(RtcDtls, ReplayedRecordIsDroppedAndTheConnectionGoesOn) {
  Datagram record;
  loop.call([&] {
    ASSERT_TRUE(client.dtls->send("first", 5).ok());
    record = client.sent.back();
  });
  leaveStaleError();
  deliver(server, record);
  loop.call([&] { ASSERT_TRUE(client.dtls->send("second", 6).ok()); });
  for (int i = 0; i < 500 && dataAt(server).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dataAt(server), (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(server.failed.raised()) << failureAt(server);
}

TEST_F(RtcDtls, PeerCloseIsAClosedNotAFailure) {
  leaveStaleError();
  loop.call([&] { client.dtls->close(); });
  EXPECT_TRUE(server.closed.wait(soon()));
  EXPECT_FALSE(server.failed.raised()) << failureAt(server);
}

// A bare OpenSSL DTLS end that asks for use_srtp, as pion does, behind
// memory BIOs: each datagram handed in is written to its read side, and
// what one step writes leaves as one datagram (DTLS takes several records
// in a datagram). Used on the loop thread only.
class SrtpAskingPeer {
 public:
  SrtpAskingPeer(const Certificate& cert, bool client) : ctx_(SSL_CTX_new(DTLS_method())) {
    SSL_CTX_use_certificate(ctx_, cert.cert());
    SSL_CTX_use_PrivateKey(ctx_, cert.key());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_tlsext_use_srtp(ctx_, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80");
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl_, 1200);
    if (client) {
      SSL_set_connect_state(ssl_);
    } else {
      SSL_set_accept_state(ssl_);
    }
  }
  ~SrtpAskingPeer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  // Takes in one datagram (none to begin a client's handshake) and returns
  // what it sends in reply, possibly nothing.
  Datagram step(const Datagram& in) {
    if (!in.empty()) BIO_write(in_, in.data(), static_cast<int>(in.size()));
    SSL_do_handshake(ssl_);
    ERR_clear_error();
    Datagram out(static_cast<std::size_t>(BIO_pending(out_)));
    if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  bool finished() const { return SSL_is_init_finished(ssl_) == 1; }
  // The profile the two sides agreed on; empty when the extension was
  // not answered.
  std::string profile() const {
    const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_);
    return p != nullptr ? p->name : "";
  }

 private:
  SSL_CTX* const ctx_;
  SSL* ssl_;
  BIO* in_;  // owned by ssl_
  BIO* out_;  // owned by ssl_
};

// Our transport in one role against SrtpAskingPeer in the other: both must
// finish, and the peer must see use_srtp offered (we are the client) or
// answered (we are the server). Returns the profile the peer saw chosen.
std::string srtpProfileAgreedAs(bool weAreClient) {
  auto ours = Certificate::generate();
  auto theirs = Certificate::generate();
  if (!ours.ok() || !theirs.ok()) return "no certificate";
  std::unique_ptr<DtlsTransport> dtls;  // loop thread only
  std::unique_ptr<SrtpAskingPeer> peer;  // loop thread only
  Signal connected, failed;
  std::string profile;
  // Declared last, so its thread ends before the ends its tasks reach.
  EventLoop loop;
  auto toPeer = [&](Datagram d) {
    loop.post([&, d = std::move(d)] {
      if (!peer) return;
      Datagram reply = peer->step(d);
      if (!reply.empty()) {
        loop.post([&, reply = std::move(reply)] {
          if (dtls) dtls->receive(reply.data(), reply.size());
        });
      }
    });
  };
  DtlsTransport::Callbacks cb;
  cb.sendDatagram = [&](const std::uint8_t* p, std::size_t n) { toPeer(Datagram(p, p + n)); };
  cb.onConnected = [&] { connected.raise(); };
  cb.onData = [](const std::uint8_t*, std::size_t) {};
  cb.onFailed = [&](const Error&) { failed.raise(); };
  cb.onClosed = [] {};
  Error made;
  loop.call([&] {
    peer = std::make_unique<SrtpAskingPeer>(*theirs.value(), !weAreClient);
    auto t = DtlsTransport::create(loop, ours.value(), weAreClient, {theirs.value()->fingerprint()}, std::move(cb));
    if (!t.ok()) {
      made = t.error();
      return;
    }
    dtls = std::move(t.value());
    dtls->start();
    if (!weAreClient) toPeer(Datagram());
  });
  if (!made.ok()) return made.text();
  bool done = connected.wait(soon());
  // The peer reads our last flight after we are done (we are the server) or
  // sends its last before (we are the client): give it a moment to finish.
  bool peerDone = false;
  for (int i = 0; i < 200 && done && !peerDone; ++i) {
    loop.call([&] { peerDone = peer->finished(); });
    if (!peerDone) std::this_thread::sleep_for(10ms);
  }
  loop.call([&] {
    profile = peerDone ? peer->profile() : (failed.raised() ? "our side failed" : "handshake unfinished");
    dtls.reset();
    peer.reset();
  });
  return profile;
}

// pion ends a handshake without use_srtp in either role; browsers do not
// need it, but offering it costs a data-only connection nothing.
TEST(RtcDtlsSrtp, UseSrtpIsOfferedAsClientAndAnsweredAsServer) {
  for (bool weAreClient : {true, false}) {
    std::string profile = srtpProfileAgreedAs(weAreClient);
    EXPECT_TRUE(profile == "SRTP_AEAD_AES_128_GCM" || profile == "SRTP_AES128_CM_SHA1_80")
        << (weAreClient ? "as client: " : "as server: ") << "\"" << profile << "\"";
  }
}

}  // namespace
}  // namespace zb::rtc
