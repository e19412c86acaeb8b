// An agent may hand the node standard streams it made non-blocking (the
// flag belongs to the pipe's open file, so it is the agent's choice, not
// ours). A full pipe or an empty one is then no end and no failure: writing
// waits for room, and reading waits for bytes or the writer's close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/stdio.h"

namespace zb {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

void setNonBlocking(int fd) { ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0); }

// Four times what a Linux pipe holds by default, read by a slow reader.
TEST(NonBlockingStdio, WriteAllWaitsForRoomAndWritesEveryByte) {
  Pipe p;
  setNonBlocking(p.write);
  std::string data(256 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(100ms);
    char buf[8192];
    for (ssize_t n; (n = ::read(p.read, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  Error err = platform::writeAll(p.write, data);
  p.closeWrite();
  reader.join();
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes arrived";
}

TEST(NonBlockingStdio, WriteAllStillFailsWhenTheReaderIsGone) {
  platform::prepareStdio();  // as the node does: a failure, not SIGPIPE
  Pipe p;
  setNonBlocking(p.write);
  p.closeRead();
  EXPECT_FALSE(platform::writeAll(p.write, "event\n").ok());
}

// An empty pipe is not the end of the input: only the writer's close is.
TEST(NonBlockingStdio, DrainUntilEndReturnsOnlyOnceTheWriterCloses) {
  Pipe p;
  setNonBlocking(p.read);
  std::atomic<bool> closed{false};
  std::thread writer([&] {
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::write(p.write, "x", 1), 1);
    std::this_thread::sleep_for(100ms);
    closed = true;
    p.closeWrite();
  });
  platform::drainUntilEnd(p.read);
  EXPECT_TRUE(closed.load());
  writer.join();
}

}  // namespace
}  // namespace zb
