#include "rtc/udp_batch.h"

#include <fcntl.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zb::rtc {

namespace {

// Linux limits: segments per GSO send, and the UDP payload of one send.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65000;

}  // namespace

bool UdpBatch::setRoute(int fd, const struct sockaddr* to, socklen_t toLen) {
  clearRoute();
  fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::memcpy(&to_, to, toLen);
  toLen_ = toLen;
  return fd_ >= 0;
}

void UdpBatch::clearRoute() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool UdpBatch::add(const std::uint8_t* data, std::size_t len) {
  bytes_.insert(bytes_.end(), data, data + len);
  sizes_.push_back(static_cast<std::uint32_t>(len));
  return sizes_.size() >= kMaxDatagrams;
}

std::size_t UdpBatch::plan(std::size_t first, std::size_t offset, bool gso) {
  // A run: datagrams of the first one's size, and at most one shorter one
  // to end it, as GSO requires.
  std::size_t segment = sizes_[first];
  std::size_t count = 1, total = segment;
  while (gso && first + count < sizes_.size() && count < kMaxSegments) {
    std::size_t next = sizes_[first + count];
    if (next > segment || total + next > kMaxGsoBytes) break;
    ++count;
    total += next;
    if (next < segment) break;
  }
  std::size_t m = msgs_.size();
  msgs_.emplace_back();
  iovs_.push_back({bytes_.data() + offset, total});
  struct msghdr& h = msgs_[m].msg_hdr;
  h.msg_name = &to_;
  h.msg_namelen = toLen_;
  h.msg_iovlen = 1;
  if (count > 1) {
    controls_.emplace_back();
    h.msg_control = controls_.back().buf;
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
  std::size_t done = 0, offset = 0;  // datagrams and bytes behind us
  while (done < sizes_.size() && fd_ >= 0) {
    msgs_.clear();
    iovs_.clear();
    controls_.clear();
    covers_.clear();
    // Reserved up front: the messages point into these vectors.
    msgs_.reserve(sizes_.size() - done);
    iovs_.reserve(sizes_.size() - done);
    controls_.reserve(sizes_.size() - done);
    for (std::size_t i = done, at = offset; i < sizes_.size();) {
      std::size_t n = plan(i, at, gso_);
      at += iovs_.back().iov_len;
      covers_.push_back(n);
      i += n;
    }
    for (std::size_t m = 0; m < msgs_.size(); ++m) msgs_[m].msg_hdr.msg_iov = &iovs_[m];
    int sent = sendmmsg(fd_, msgs_.data(), static_cast<unsigned>(msgs_.size()), 0);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && covers_[0] > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
      gso_ = false;  // a device or kernel without UDP GSO: one message per datagram
      continue;
    }
    // A full socket buffer would refuse the rest as well: drop it all, as
    // the network could have. Another refusal drops the first message only
    // (an error the kernel kept from an earlier datagram, say); after a
    // partial send the rest is simply tried again.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) break;
    std::size_t passed = sent < 0 ? 1 : static_cast<std::size_t>(sent);
    for (std::size_t m = 0; m < passed; ++m) {
      offset += iovs_[m].iov_len;
      done += covers_[m];
    }
  }
  bytes_.clear();
  sizes_.clear();
}

}  // namespace zb::rtc
