#include "platform/udp_batch.h"

#include <fcntl.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zb::platform {

bool setReceiveOffload(std::intptr_t sock, bool on) {
  int value = on ? 1 : 0;
  return setsockopt(static_cast<int>(sock), SOL_UDP, UDP_GRO, &value, sizeof value) == 0;
}

namespace {

// Linux limits: segments per GSO send, and the UDP payload of one send.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65000;

struct Control {
  alignas(struct cmsghdr) char buf[CMSG_SPACE(sizeof(std::uint16_t))];
};

}  // namespace

struct UdpBatch::Route {
  int fd = -1;  // owned
  struct sockaddr_storage to {};
  socklen_t toLen = 0;
  bool gso = true;  // off once the system refused it
  // Scratch for send(), kept to avoid allocating per batch.
  std::vector<struct mmsghdr> msgs;
  std::vector<struct iovec> iovs;
  std::vector<Control> controls;
  std::vector<std::size_t> covers;  // datagrams per message

  // Adds the message that starts with datagram first, found at offset in
  // bytes: a GSO run when gso allows and sizes fit, else the datagram
  // alone. Returns the number of datagrams it covers.
  std::size_t plan(std::vector<std::uint8_t>& bytes, const std::vector<std::uint32_t>& sizes, std::size_t first,
                   std::size_t offset);
};

UdpBatch::UdpBatch() : route_(std::make_unique<Route>()) {}

UdpBatch::~UdpBatch() { clearRoute(); }

bool UdpBatch::setRoute(std::intptr_t sock, const struct sockaddr* to, std::size_t toLen) {
  clearRoute();
  route_->fd = fcntl(static_cast<int>(sock), F_DUPFD_CLOEXEC, 0);
  std::memcpy(&route_->to, to, toLen);
  route_->toLen = static_cast<socklen_t>(toLen);
  return route_->fd >= 0;
}

void UdpBatch::clearRoute() {
  if (route_->fd >= 0) close(route_->fd);
  route_->fd = -1;
}

bool UdpBatch::routed() const { return route_->fd >= 0; }

std::size_t UdpBatch::Route::plan(std::vector<std::uint8_t>& bytes, const std::vector<std::uint32_t>& sizes,
                                  std::size_t first, std::size_t offset) {
  // A run: datagrams of the first one's size, and at most one shorter one
  // to end it, as GSO requires.
  std::size_t segment = sizes[first];
  std::size_t count = 1, total = segment;
  while (gso && first + count < sizes.size() && count < kMaxSegments) {
    std::size_t next = sizes[first + count];
    if (next > segment || total + next > kMaxGsoBytes) break;
    ++count;
    total += next;
    if (next < segment) break;
  }
  std::size_t m = msgs.size();
  msgs.emplace_back();
  iovs.push_back({bytes.data() + offset, total});
  struct msghdr& h = msgs[m].msg_hdr;
  h.msg_name = &to;
  h.msg_namelen = toLen;
  h.msg_iovlen = 1;
  if (count > 1) {
    controls.emplace_back();
    h.msg_control = controls.back().buf;
    h.msg_controllen = sizeof(Control::buf);
    struct cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
  }
  return count;
}

void UdpBatch::send() {
  Route& r = *route_;
  std::size_t done = 0, offset = 0;  // datagrams and bytes behind us
  while (done < sizes_.size() && r.fd >= 0) {
    r.msgs.clear();
    r.iovs.clear();
    r.controls.clear();
    r.covers.clear();
    // Reserved up front: the messages point into these vectors.
    r.msgs.reserve(sizes_.size() - done);
    r.iovs.reserve(sizes_.size() - done);
    r.controls.reserve(sizes_.size() - done);
    for (std::size_t i = done, at = offset; i < sizes_.size();) {
      std::size_t n = r.plan(bytes_, sizes_, i, at);
      at += r.iovs.back().iov_len;
      r.covers.push_back(n);
      i += n;
    }
    for (std::size_t m = 0; m < r.msgs.size(); ++m) r.msgs[m].msg_hdr.msg_iov = &r.iovs[m];
    int sent = sendmmsg(r.fd, r.msgs.data(), static_cast<unsigned>(r.msgs.size()), 0);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && r.covers[0] > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
      r.gso = false;  // a device or kernel without UDP GSO: one message per datagram
      continue;
    }
    // A full socket buffer would refuse the rest as well: drop it all, as
    // the network could have. Another refusal drops the first message only
    // (an error the kernel kept from an earlier datagram, say); after a
    // partial send the rest is simply tried again.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) break;
    std::size_t passed = sent < 0 ? 1 : static_cast<std::size_t>(sent);
    for (std::size_t m = 0; m < passed; ++m) {
      offset += r.iovs[m].iov_len;
      done += r.covers[m];
    }
  }
  bytes_.clear();
  sizes_.clear();
}

}  // namespace zb::platform
