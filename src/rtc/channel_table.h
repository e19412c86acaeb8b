// The data channels of one connection, by SCTP stream: opening them with
// DCEP, closing them with stream resets, and moving what they queue into
// the association.
//
// Our channels made before SCTP is up wait for it, then open in the order
// they were made. The DTLS client takes even stream ids and the server odd
// ones (RFC 8832), so the two sides never pick the same one. A channel
// opens without waiting for the peer's ACK, which ordered delivery makes
// safe.
//
// Flushing sends one message per channel per round, so that a busy channel
// does not starve the others. A round cut short by a full SCTP buffer
// resumes after the channel served last: room often comes back a message at
// a time, and rounds that always began at the first channel would give it
// all.
//
// Closing a channel resets its stream in both directions, each side its
// own outgoing one, once what it queued has gone. When the peer starts, our
// reset is asked for as soon as its request is seen and nothing of ours is
// left to send, ahead of usrsctp's answer, because some peers (aiortc)
// reuse the stream id for a new channel the moment their own reset is
// answered. An OPEN on a stream whose channel the peer has closed ends that
// channel and opens the new one; while our reset of the old one is still
// under way, the new channel's messages wait for it (usrsctp refuses data
// on a stream being reset), and the other channels go on.
//
// Threads: the network loop thread, every method and both callbacks. The
// channels' own callbacks (open, close, low backlog) are posted to the
// connection's executor. No lock is held here; a channel takes its own,
// inside its methods, and gives it back before they return.
#ifndef ZB_RTC_CHANNEL_TABLE_H_
#define ZB_RTC_CHANNEL_TABLE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/data_channel.h"
#include "rtc/sctp_transport.h"
#include "rtc/serial_executor.h"

namespace zb::rtc {

class ChannelTable {
 public:
  struct Callbacks {
    // Makes the object for a channel the peer opens.
    std::function<std::shared_ptr<DataChannel>(std::string label)> newChannel;
    // A channel the peer opened is open; the connection announces it.
    std::function<void(const std::shared_ptr<DataChannel>&)> onPeerChannel;
  };

  // exec is the connection's executor, which outlives the table.
  ChannelTable(SerialExecutor& exec, Callbacks callbacks);
  ChannelTable(const ChannelTable&) = delete;
  ChannelTable& operator=(const ChannelTable&) = delete;

  // The association is up with outboundStreams streams our way: the
  // channels waiting for it open (or close, when no stream is left), and
  // every channel is held to the peer's maxMessageSize. sctp is used until
  // closeAll(), which its owner calls before destroying it.
  void start(SctpTransport& sctp, std::uint16_t outboundStreams, bool dtlsClient, std::uint64_t maxMessageSize);

  // One of ours: it waits for start(), or opens at once. An error when
  // every stream is taken.
  Error add(const std::shared_ptr<DataChannel>& ch);
  // The channel on stream sid, from its opening to its end; or null.
  std::shared_ptr<DataChannel> find(std::uint16_t sid) const;

  // What the association reports about the channels' streams.
  void onControlMessage(std::uint16_t sid, const std::string& data);
  void onResetRequested(std::uint16_t sid);
  void onIncomingReset(std::uint16_t sid);
  void onEveryIncomingReset();
  void onOutgoingReset(std::uint16_t sid);
  // The association refused a message for want of room and now has some.
  void onWritable();

  // The user closed ch (DataChannel::close, which has made it closing).
  void close(const std::shared_ptr<DataChannel>& ch);
  // Hands the association what the channels have queued, while it takes it.
  void flush();
  // The connection is over: every channel closes, and the association is
  // no longer used.
  void closeAll();

 private:
  bool open(const std::shared_ptr<DataChannel>& ch, int sid, std::string dcepMessage);
  int freeStreamId() const;
  // Sends ch's next message, or asks for its stream's reset; true when a
  // message went.
  bool flushOne(std::uint16_t sid, const std::shared_ptr<DataChannel>& ch);
  void closeAfterPeer(const std::shared_ptr<DataChannel>& ch);
  void finish(const std::shared_ptr<DataChannel>& ch);

  SerialExecutor& exec_;
  const Callbacks cb_;
  SctpTransport* sctp_ = nullptr;  // from start() to closeAll()
  std::uint16_t outboundStreams_ = 0;
  bool dtlsClient_ = false;
  std::uint64_t maxMessageSize_ = 0;
  bool blocked_ = false;  // the association's send buffer is full
  std::uint16_t lastFlushed_ = 0;  // the stream flush() served last
  // From opening to finishing, by stream id.
  std::map<std::uint16_t, std::shared_ptr<DataChannel>> channels_;
  // Channels whose outgoing reset is under way, by stream id. One may have
  // left channels_ already, for a channel the peer opened anew.
  std::map<std::uint16_t, std::shared_ptr<DataChannel>> resetting_;
  std::vector<std::shared_ptr<DataChannel>> waiting_;  // ours, before start()
};

}  // namespace zb::rtc

#endif  // ZB_RTC_CHANNEL_TABLE_H_
