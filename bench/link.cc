// Node-to-node pull throughput: two node processes on the test network, an
// agent (this program) carrying offer and answer between them. 64 chunks of
// 9 MiB are pulled over one link, then over four links in parallel (where
// the serving node's two disk slots apply). Gets are issued four at a time
// per link so the serving side always has the next request queued.
//
// Prints MB/s, the median and 99th-percentile time per get, and each node's
// peak RSS. Compare with the stack's own figure from the rtc benchmark of
// the same run. Run from the repository root (make bench).
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/hex.h"
#include "support/node_process.h"

namespace zb {
namespace {

using namespace bench;

constexpr int kChunks = 64;
constexpr std::size_t kChunkBytes = 9437184;
constexpr int kGetsPerLink = 4;

struct SeededChunk {
  std::string id;
  std::string sha;
};

std::string chunkId(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012d", 0x11c0000 + i, i);
  return buf;
}

// Places the chunks straight into the serving node's storage directory.
std::vector<SeededChunk> seed(const std::filesystem::path& dir) {
  std::string data(kChunkBytes, '\0');
  std::vector<SeededChunk> out;
  for (int i = 0; i < kChunks; ++i) {
    if (Error e = randomBytes(data.data(), 4096)) fail(e.text());  // distinct content per chunk
    Digest d = sha256(data);
    SeededChunk c{chunkId(i), hexEncode(d.data(), d.size())};
    std::ofstream(dir / (c.id + ".bin"), std::ios::binary).write(data.data(), data.size());
    out.push_back(c);
  }
  return out;
}

struct LinkedPair {
  NodeProcess& puller;
  NodeProcess& server;
  std::vector<std::uint8_t> key;
};

void openLink(LinkedPair& p, const std::string& id) {
  Json offer = post(p.puller.addr(), "/links/pull", {{"link_id", id}})["offer"];
  Json answer = post(p.server.addr(), "/links/serve",
                     {{"link_id", id}, {"offer", offer}, {"permit_key", hexEncode(p.key)}})["answer"];
  post(p.puller.addr(), "/links/" + id + "/answer", {{"answer", answer}});
}

struct RunFigures {
  double mbps;
  double medianMs, p99Ms;
};

// Pulls every chunk over the given links, each link with its own share.
RunFigures pullAll(LinkedPair& p, const std::vector<SeededChunk>& chunks, const std::vector<std::string>& links,
                   const std::filesystem::path& pullDir) {
  std::filesystem::remove_all(pullDir);
  std::filesystem::create_directories(pullDir);
  std::mutex mu;
  std::vector<double> perGet;
  std::atomic<int> next{0};
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (const std::string& link : links) {
    for (int w = 0; w < kGetsPerLink; ++w) {
      workers.emplace_back([&, link] {
        for (int i; (i = next++) < kChunks;) {
          const SeededChunk& c = chunks[i];
          std::string message = c.id + "|" + std::to_string(kChunkBytes) + "|" + c.sha;
          Digest tag = hmacSha256(p.key.data(), p.key.size(), message);
          auto t0 = Clock::now();
          Json r = post(p.puller.addr(), "/links/" + link + "/get",
                        {{"chunk_id", c.id}, {"size", kChunkBytes}, {"sha256", c.sha},
                         {"permit", hexEncode(tag.data(), tag.size())}, {"timeout_s", 120}});
          if (r.value("ok", false) != true) fail("get: " + r.dump());
          std::lock_guard<std::mutex> g(mu);
          perGet.push_back(ms(Clock::now() - t0));
        }
      });
    }
  }
  for (auto& t : workers) t.join();
  auto elapsed = Clock::now() - start;
  return {mbps(static_cast<double>(kChunkBytes) * kChunks, elapsed), percentile(perGet, 0.5),
          percentile(perGet, 0.99)};
}

void print(const char* name, const RunFigures& f) {
  std::printf("%s_throughput: %.1f MB/s\n", name, f.mbps);
  std::printf("%s_get_median: %.1f ms\n", name, f.medianMs);
  std::printf("%s_get_p99: %.1f ms\n", name, f.p99Ms);
}

}  // namespace
}  // namespace zb

int main() {
  using namespace zb;
  std::signal(SIGPIPE, SIG_IGN);
  auto root = std::filesystem::temp_directory_path() / ("zblinkbench-" + std::to_string(getpid()));
  auto serveDir = root / "serve", pullDir = root / "pull";
  std::filesystem::create_directories(serveDir);
  std::filesystem::create_directories(pullDir);
  std::vector<SeededChunk> chunks = seed(serveDir);
  {
    NodeProcess server(serveDir.string());
    NodeProcess puller(pullDir.string());
    LinkedPair p{puller, server, std::vector<std::uint8_t>(32, 0x3c)};
    openLink(p, "one");
    print("link_one", pullAll(p, chunks, {"one"}, pullDir));
    std::vector<std::string> four = {"a", "b", "c", "d"};
    for (const auto& id : four) openLink(p, id);
    print("link_four", pullAll(p, chunks, four, pullDir));
    std::printf("link_pulling_node_peak_rss: %.1f MiB\n", puller.peakRssKiB() / 1024.0);
    std::printf("link_serving_node_peak_rss: %.1f MiB\n", server.peakRssKiB() / 1024.0);
  }
  std::filesystem::remove_all(root);
  return 0;
}
