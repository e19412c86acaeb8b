// Datagrams to one destination, collected and then sent with one sendmmsg
// call. Each run of equal-size datagrams goes out as a single UDP GSO send
// (UDP_SEGMENT), so the kernel walks its stack once per run rather than
// once per datagram; where the system refuses GSO, the datagrams go out one
// message each, still in one call.
//
// The socket belongs to someone else (libnice): the batch writes to it
// through a descriptor of its own (a dup), so that the owner closing its
// descriptor cannot leave the batch writing to a number reused for
// something else.
//
// Threads: one at a time (the network loop thread).
#ifndef ZB_RTC_UDP_BATCH_H_
#define ZB_RTC_UDP_BATCH_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zb::rtc {

class UdpBatch {
 public:
  // A full batch should be sent at once.
  static constexpr std::size_t kMaxDatagrams = 128;

  UdpBatch() = default;
  ~UdpBatch() { clearRoute(); }
  UdpBatch(const UdpBatch&) = delete;
  UdpBatch& operator=(const UdpBatch&) = delete;

  // Sends to `to` through a duplicate of fd; false when fd cannot be
  // duplicated (the batch then has no route).
  bool setRoute(int fd, const struct sockaddr* to, socklen_t toLen);
  void clearRoute();
  bool routed() const { return fd_ >= 0; }

  // Queues a copy of the datagram; true when the batch is now full.
  bool add(const std::uint8_t* data, std::size_t len);
  bool empty() const { return sizes_.empty(); }
  // Sends and empties the batch. What the socket refuses is dropped, as the
  // network could have dropped it, and the protocols above retransmit: the
  // refused message (one datagram or a whole GSO run), or everything left
  // when the socket's buffer is full.
  void send();

 private:
  struct Control {
    alignas(struct cmsghdr) char buf[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  // Adds the message that starts with datagram first, found at offset in
  // bytes_: a GSO run when gso allows and sizes fit, else the datagram
  // alone. Returns the number of datagrams it covers.
  std::size_t plan(std::size_t first, std::size_t offset, bool gso);

  int fd_ = -1;  // owned
  struct sockaddr_storage to_ {};
  socklen_t toLen_ = 0;
  bool gso_ = true;  // off once the system refused it
  std::vector<std::uint8_t> bytes_;  // the datagrams back to back
  std::vector<std::uint32_t> sizes_;
  // Scratch for send(), kept to avoid allocating per batch.
  std::vector<struct mmsghdr> msgs_;
  std::vector<struct iovec> iovs_;
  std::vector<Control> controls_;
  std::vector<std::size_t> covers_;  // datagrams per message
};

}  // namespace zb::rtc

#endif  // ZB_RTC_UDP_BATCH_H_
