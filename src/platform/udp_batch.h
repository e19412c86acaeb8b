// Datagrams to one destination, collected and then sent in as few system
// calls as the system allows. On Linux (udp_batch_linux.cc) one sendmmsg
// call takes the whole batch, and each run of equal-size datagrams goes out
// as a single UDP GSO send (UDP_SEGMENT), so the kernel walks its stack once
// per run rather than once per datagram; where the system refuses GSO, the
// datagrams go out one message each, still in one call. Windows
// (udp_batch_windows.cc) has neither: there each datagram is one send, and
// the batch only saves the round trips through the stack above.
//
// The socket belongs to someone else (libnice): the batch writes to it
// through a handle of its own (a duplicate), so that the owner closing its
// handle cannot leave the batch writing to a number reused for something
// else.
//
// Threads: one at a time (the network loop thread).
#ifndef ZB_PLATFORM_UDP_BATCH_H_
#define ZB_PLATFORM_UDP_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct sockaddr;

namespace zb::platform {

// Receive offload (UDP GRO on Linux): the system hands up a run of one
// sender's datagrams as one buffer. Turns it on or off for sock; false where
// the system has no such offload (Windows) or refused.
bool setReceiveOffload(std::intptr_t sock, bool on);

class UdpBatch {
 public:
  // A full batch should be sent at once.
  static constexpr std::size_t kMaxDatagrams = 128;

  UdpBatch();
  ~UdpBatch();
  UdpBatch(const UdpBatch&) = delete;
  UdpBatch& operator=(const UdpBatch&) = delete;

  // Sends to `to` (toLen bytes) through a duplicate of sock, the system's
  // socket handle; false when sock cannot be duplicated (the batch then has
  // no route).
  bool setRoute(std::intptr_t sock, const struct sockaddr* to, std::size_t toLen);
  void clearRoute();
  bool routed() const;

  // Queues a copy of the datagram; true when the batch is now full.
  bool add(const std::uint8_t* data, std::size_t len) {
    bytes_.insert(bytes_.end(), data, data + len);
    sizes_.push_back(static_cast<std::uint32_t>(len));
    return sizes_.size() >= kMaxDatagrams;
  }
  bool empty() const { return sizes_.empty(); }
  // Sends and empties the batch. What the socket refuses is dropped, as the
  // network could have dropped it, and the protocols above retransmit: the
  // refused message (one datagram or a whole GSO run), or everything left
  // when the socket's buffer is full.
  void send();

 private:
  struct Route;  // the socket, the destination and the system's scratch

  std::unique_ptr<Route> route_;
  std::vector<std::uint8_t> bytes_;  // the datagrams back to back
  std::vector<std::uint32_t> sizes_;
};

}  // namespace zb::platform

#endif  // ZB_PLATFORM_UDP_BATCH_H_
