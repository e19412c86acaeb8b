// Two DTLS transports wired back to back on one loop, without ICE: what a
// connection's DTLS layer does with datagrams that carry no new data.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>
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

}  // namespace
}  // namespace zb::rtc
