// Remote candidates named "<uuid>.local": which lines are kept for a lookup,
// what a lookup that answers, fails, is late or outlives its connection
// leads to, and a connection whose peer hides every address behind a name
// nobody can resolve.
#include "rtc/named_candidates.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/sync.h"
#include "rtc/diagnostics.h"
#include "rtc/runtime.h"
#include "rtc/sdp.h"
#include "rtc_test_util.h"

namespace zb::rtc {
namespace {

using namespace std::chrono_literals;

// A complete data channel description ending in CRLF, so a test can append one a=candidate line
// and have it belong to the only media section.
const std::string kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n"
    "a=fingerprint:sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:"
    "23:45:67:89\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n";

const std::string kName = "86dadf66-b07c-44ec-b5b4-1a9041827808.local";

TEST(RtcNamedCandidates, OnlyUdpHostCandidatesWithALocalNameAreKeptForALookup) {
  // Usable is expected in candidates, Named in namedCandidates and Dropped in neither; even a
  // dropped line must leave the description parsing.
  enum Kept { Usable, Named, Dropped };
  const struct {
    std::string line;
    Kept kept;
  } cases[] = {
      // As Firefox writes it.
      {"0 1 UDP 2122252543 " + kName + " 38710 typ host", Named},
      {"0 1 udp 2122252543 ABC-1.sub.LOCAL 38710 typ host", Named},
      {"1 1 TCP 2105524479 " + kName + " 9 typ host tcptype active", Dropped},
      {"2 2 udp 2122252542 " + kName + " 38711 typ host", Dropped},
      {"3 1 udp 1686052607 " + kName + " 38712 typ srflx raddr 0.0.0.0 rport 0", Dropped},
      {"4 1 udp 2122252543 name.example 38710 typ host", Dropped},
      {"5 1 udp 2122252543 .local 38710 typ host", Dropped},
      {"6 1 udp 2122252543 a..b.local 38710 typ host", Dropped},
      {"7 1 udp 2122252543 under_score.local 38710 typ host", Dropped},
      {"8 1 udp 2122252543 " + std::string(64, 'a') + ".local 38710 typ host", Dropped},
      {"9 1 udp 2122252543 10.231.0.1 38710 typ host", Usable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto d = parseDescription(kOffer + "a=candidate:" + c.line + "\r\n");
    ASSERT_TRUE(d.ok()) << d.error().text();
    // Counting both lists for each line also catches one that is filed twice or in the wrong list.
    EXPECT_EQ(d->candidates.size(), c.kept == Usable ? 1u : 0u);
    EXPECT_EQ(d->namedCandidates.size(), c.kept == Named ? 1u : 0u);
  }

  auto d = parseDescription(kOffer + "a=candidate:0 1 UDP 2122252543 " + kName + " 38710 typ host\r\n");
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->namedCandidates.size(), 1u);
  const IceCandidate& c = d->namedCandidates[0];
  EXPECT_EQ(c.foundation, "0");
  EXPECT_EQ(c.priority, 2122252543u);
  EXPECT_EQ(c.address, kName);
  EXPECT_EQ(c.port, 38710);
  EXPECT_EQ(c.type, "host");
}

// Diagnostic lines and found candidates, gathered from the loop thread.
class Outcome {
 public:
  Outcome() {
    setDiagnosticSink([this](std::string_view line) { add([&] { lines_.emplace_back(line); }); });
  }
  // The sink captures this, so it is taken out before the members it writes to are destroyed.
  ~Outcome() { setDiagnosticSink(nullptr); }

  // The callback appends, so the candidates of several calls add up in order of arrival. It
  // captures this, so the Outcome has to outlive whoever may still call it.
  NamedCandidates::Found found() {
    return [this](std::vector<IceCandidate> cs) { add([&] { found_.insert(found_.end(), cs.begin(), cs.end()); }); };
  }
  // Returns once n lines are there, or with whatever has come when kPatience runs out; a timeout
  // shows only in the caller's comparison. The whole list is returned, so waitLines(1) also
  // reveals a second line that should not be there.
  std::vector<std::string> waitLines(std::size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, testing::kPatience, [&] { return lines_.size() >= n; });
    return lines_;
  }
  std::vector<IceCandidate> foundSoFar() {
    std::lock_guard<std::mutex> g(mu_);
    return found_;
  }

 private:
  // Notifies after the lock is released, so a woken waiter need not block on mu_ again. Found
  // candidates wake waitLines too; its predicate sends it back to waiting.
  template <typename Fn>
  void add(Fn fn) {
    {
      std::lock_guard<std::mutex> g(mu_);
      fn();
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::vector<IceCandidate> found_;  // guarded by mu_
};

// A resolver of fixed answers whose lookups may be held back. Lookups keep
// `alive` while they run, so once the test lets go of its own reference and
// the weak one expires, every lookup thread has posted its answer.
struct FakeResolver {
  struct State {
    std::mutex mu;
    std::map<std::string, int> asked;  // guarded by mu
    Signal release;
  };
  std::map<std::string, Result<std::vector<std::string>>> answers;
  // Copied when lookup() is called, so it has to be set before that.
  bool holdBack = false;
  std::shared_ptr<State> state = std::make_shared<State>();

  NamedCandidates::Lookup lookup() {
    // answers and hold are copies, while state is shared with the test. Each copy of the callable
    // owns a share of state, so settleLookups can succeed only once all those copies are gone.
    return [answers = answers, hold = holdBack, state = state](const std::string& name) {
      {
        std::lock_guard<std::mutex> g(state->mu);
        ++state->asked[name];
      }
      // The name is counted before the wait, so asked includes held lookups, and mu is already
      // free, so a held lookup does not keep others from being counted.
      if (hold) state->release.wait();
      // The match is case-sensitive: B.local gets its answer only if it is asked for as b.local.
      auto it = answers.find(name);
      return it == answers.end() ? Result<std::vector<std::string>>(makeError("unknown name")) : it->second;
    };
  }
};

// Waits until no lookup thread is left, then until the loop has run what
// they posted.
void settleLookups(std::weak_ptr<FakeResolver::State> state) {
  auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  while (!state.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // A failure here leaves only this function; the calling test carries on with its own checks.
  ASSERT_TRUE(state.expired()) << "a lookup never returned";
  networkLoop().call([] {});
}

IceCandidate candidate(const std::string& name, std::uint16_t port) {
  IceCandidate c;
  // Derived from the port, f3 for port 3, so a result can be traced to its input even when two
  // candidates share a name.
  c.foundation = "f" + std::to_string(port);
  c.priority = 2122252543;
  c.address = name;
  c.port = port;
  c.type = "host";
  return c;
}

TEST(RtcNamedCandidates, ResolvedNamesBecomeCandidatesAndFailuresAreReportedOnce) {
  Outcome out;
  FakeResolver fake;
  fake.answers.emplace("a.local", std::vector<std::string>{"10.231.0.1", "fd00::1"});
  fake.answers.emplace("b.local", makeError("Name or service not known"));
  std::unique_ptr<NamedCandidates> named;
  // Built on the loop thread and later destroyed there too; the unique_ptr outside lets it outlive
  // this call.
  networkLoop().call([&] {
    // Three candidates but two names: A.LOCAL repeats a.local in another case, so two lookups are
    // expected and one answer serves ports 1 and 3.
    named = std::make_unique<NamedCandidates>(
        networkLoop(), std::vector<IceCandidate>{candidate("a.local", 1), candidate("B.local", 2), candidate("A.LOCAL", 3)},
        out.found(), fake.lookup());
  });
  auto lines = out.waitLines(1);
  // The weak reference and the counts are both taken before fake.state is reset, since that
  // pointer is null afterwards.
  std::weak_ptr<FakeResolver::State> state = fake.state;
  std::map<std::string, int> asked = [&] {
    std::lock_guard<std::mutex> g(fake.state->mu);
    return fake.state->asked;
  }();
  fake.state.reset();
  settleLookups(state);

  // One line covers both names, and of the two addresses in the answer for a.local only the IPv4
  // one is mentioned.
  EXPECT_EQ(lines, std::vector<std::string>{"hidden remote candidates: a.local resolved to 10.231.0.1; b.local "
                                            "unresolvable (Name or service not known)"});
  EXPECT_EQ(asked, (std::map<std::string, int>{{"a.local", 1}, {"b.local", 1}}));
  auto found = out.foundSoFar();
  // Ports 1 and 3 each yield a candidate that keeps its own foundation and port, with the name
  // replaced by the address; port 2 failed and yields none.
  ASSERT_EQ(found.size(), 2u);
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].address, "10.231.0.1");
    EXPECT_EQ(found[i].foundation, i == 0 ? "f1" : "f3");
    EXPECT_EQ(found[i].port, i == 0 ? 1 : 3);
    EXPECT_EQ(found[i].priority, 2122252543u);
    EXPECT_EQ(found[i].type, "host");
  }
  networkLoop().call([&] { named.reset(); });
  // Destroying it after the report must not add a second line.
  EXPECT_EQ(out.waitLines(1).size(), 1u);
}

TEST(RtcNamedCandidates, AnAnswerAfterThePatienceIsIgnored) {
  Outcome out;
  FakeResolver fake;
  fake.answers.emplace("a.local", std::vector<std::string>{"10.231.0.1"});
  fake.holdBack = true;
  std::unique_ptr<NamedCandidates> named;
  networkLoop().call([&] {
    // The lookup is held until the test releases it, so with 50 ms of patience the report can come
    // only from the time limit.
    named = std::make_unique<NamedCandidates>(networkLoop(), std::vector<IceCandidate>{candidate("a.local", 1)},
                                              out.found(), fake.lookup(), 50ms);
  });
  EXPECT_EQ(out.waitLines(1),
            std::vector<std::string>{"hidden remote candidates: a.local unresolvable (no answer within 50 ms)"});
  // Only now does the lookup answer. Settling before the checks gives the late result its chance
  // to run on the loop, so finding nothing new means it was ignored.
  fake.state->release.raise();
  std::weak_ptr<FakeResolver::State> state = fake.state;
  fake.state.reset();
  settleLookups(state);
  EXPECT_TRUE(out.foundSoFar().empty());
  EXPECT_EQ(out.waitLines(1).size(), 1u);
  networkLoop().call([&] { named.reset(); });
}

TEST(RtcNamedCandidates, AConnectionGoneBeforeTheAnswerIsReportedAsSuch) {
  Outcome out;
  FakeResolver fake;
  fake.answers.emplace("a.local", std::vector<std::string>{"10.231.0.1"});
  fake.holdBack = true;
  networkLoop().call([&] {
    // Goes out of scope at the end of this lambda, so it is destroyed on the loop thread while its
    // lookup is still held.
    NamedCandidates named(networkLoop(), {candidate("a.local", 1)}, out.found(), fake.lookup());
  });
  fake.state->release.raise();
  std::weak_ptr<FakeResolver::State> state = fake.state;
  fake.state.reset();
  settleLookups(state);
  EXPECT_TRUE(out.foundSoFar().empty());
  EXPECT_EQ(out.waitLines(1),
            std::vector<std::string>{"hidden remote candidates: a.local unresolvable (the connection ended first)"});
}

TEST(RtcNamedCandidates, OnlyTheFirstFewNamesAreLookedUp) {
  Outcome out;
  FakeResolver fake;
  std::vector<IceCandidate> named;
  // The bound is inclusive, giving one name more than the limit; the last, with index kMaxNames,
  // is the one to be refused.
  for (std::size_t i = 0; i <= NamedCandidates::kMaxNames; ++i) {
    std::string name = "n" + std::to_string(i) + ".local";
    fake.answers.emplace(name, std::vector<std::string>{"10.231.0." + std::to_string(i + 1)});
    named.push_back(candidate(name, static_cast<std::uint16_t>(i + 1)));
  }
  std::unique_ptr<NamedCandidates> resolver;
  networkLoop().call([&] { resolver = std::make_unique<NamedCandidates>(networkLoop(), named, out.found(), fake.lookup()); });
  auto lines = out.waitLines(1);
  ASSERT_EQ(lines.size(), 1u);
  std::string last = "n" + std::to_string(NamedCandidates::kMaxNames) + ".local not looked up: too many names";
  EXPECT_NE(lines[0].find(last), std::string::npos) << lines[0];
  // Reads without waiting, so it relies on the candidates being handed over before the report line
  // is written.
  EXPECT_EQ(out.foundSoFar().size(), NamedCandidates::kMaxNames);
  networkLoop().call([&] { resolver.reset(); });
  std::weak_ptr<FakeResolver::State> state = fake.state;
  fake.state.reset();
  settleLookups(state);
}

// The offerer's candidates all carry a name the system cannot resolve: the
// answerer drops them, says so, and still connects from the offerer's checks.
TEST(RtcNamedCandidates, APeerHiddenBehindAnUnresolvableNameConnectsFromItsChecks) {
  Outcome out;
  Api api;
  testing::Peer a(api), b(api);
  ASSERT_TRUE(a.pc && b.pc);
  ASSERT_TRUE(a.pc->createDataChannel("x").ok());
  auto offer = testing::gather(*a.pc, a.pc->createOffer().value());
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  std::string sdp;
  std::size_t hidden = 0;
  // getline splits at the line feed and leaves the carriage return on the line, so the "\n" added
  // below restores the original ending.
  std::istringstream lines(offer->sdp);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("a=candidate:", 0) == 0) {
      // foundation component transport priority ADDRESS port typ host
      std::size_t from = 0;
      for (int field = 0; field < 4; ++field) from = line.find(' ', from) + 1;
      line.replace(from, line.find(' ', from) - from, kName);
      ++hidden;
    }
    sdp += line + "\n";
  }
  ASSERT_GT(hidden, 0u) << offer->sdp;
  ASSERT_TRUE(b.pc->setRemoteDescription({"offer", sdp}).ok());
  auto answer = testing::gather(*b.pc, b.pc->createAnswer().value());
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  // The answer is passed on unaltered, so a still has b's addresses to send its checks to.
  ASSERT_TRUE(a.pc->setRemoteDescription(answer.value()).ok());

  ASSERT_TRUE(b.log->waitState(PeerState::Connected));
  auto pair = b.pc->selectedCandidatePair();
  ASSERT_TRUE(pair.ok()) << pair.error().text();
  // Peer reflexive: b learned this address from where a check came from, not from a candidate in
  // the offer.
  EXPECT_EQ(pair->remoteType, "prflx");
  auto said = out.waitLines(1);
  ASSERT_EQ(said.size(), 1u);
  // rfind at position 0 is a prefix test, which leaves the reason in the parentheses open. All
  // hidden candidates share kName, so one line is enough for them.
  EXPECT_EQ(said[0].rfind("hidden remote candidates: " + kName + " unresolvable (", 0), 0u) << said[0];
}

}  // namespace
}  // namespace zb::rtc
