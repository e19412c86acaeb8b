// A look at every SCTP packet from the peer before usrsctp gets it, for
// the peer's stream resets: which streams it asks to reset, and what it
// sends on such a stream after asking.
//
// RFC 6525 has the sender of an outgoing stream reset request send nothing
// more on the stream until the reset is done, and restart the stream's
// sequence numbers (SSN) at 0 afterwards. aiortc 1.4 does neither quite so:
// whatever its channel still had queued goes out after the request, with
// TSNs past the request's last TSN and SSNs that carry on the old ones; and
// the numbers restart at 0 as soon as any response arrives, "in progress"
// included. usrsctp resets the incoming stream at the request's last TSN,
// so it takes these stragglers as the first messages after the reset; when
// the restarted numbers reach theirs it sees an SSN delivered twice and
// aborts the whole association ("Delivered SSN=..."), ending every channel.
// This happens whenever aiortc resets a stream with data queued on it: when
// its application closes a channel while sending, and when we close one
// (it answers our reset with its own at once).
//
// The filter marks the stragglers unordered, so usrsctp delivers them
// without looking at their SSNs, and leaves the restarted numbers to meet
// the reset as they should. A straggler is told from the restart only in
// TSN order: the first message on the stream past the reset point whose
// SSN is 0 starts the new numbering, everything on the stream before it is
// a straggler. (A straggler whose SSN wrapped to 0 exactly there would be
// taken for the restart; a peer that keeps to the RFC sends none at all, so
// nothing of its is ever marked.) A chunk on such a stream is classified
// only when every TSN below it has reached usrsctp; one that arrives above
// a gap is withheld from usrsctp, as if lost, and classified when the peer
// sends it again.
//
// A reset usrsctp has not performed yet (the request waits in ResetHold
// until every TSN up to the reset point has reached usrsctp) needs no wait
// here: a straggler is unordered anyway, and the restart at 0 comes only
// after the peer has our answer, which usrsctp gives as it performs it.
//
// Stragglers belong to a channel whose closing has begun; the connection
// drops messages for a closed channel.
//
// Threads: one owner (the SCTP transport, on the network thread).
#ifndef ZB_RTC_SCTP_STRAGGLER_FILTER_H_
#define ZB_RTC_SCTP_STRAGGLER_FILTER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace zb::rtc {

class StragglerFilter {
 public:
  // A change to one chunk of an incoming packet; offset is the chunk's.
  struct Edit {
    enum class Kind { MarkUnordered, Withhold };
    std::size_t offset;
    Kind kind;
  };
  struct Reading {
    std::vector<std::uint16_t> resetRequested;  // streams the peer asks, anew, to reset
    std::vector<Edit> edits;                    // in packet order; usually none
  };

  // One packet from the peer (common header included), before usrsctp sees it.
  Reading incoming(const std::uint8_t* packet, std::size_t len);
  // One packet of ours, as usrsctp wrote it: its acknowledgements and its
  // answers to the peer's reset requests.
  void outgoing(const std::uint8_t* packet, std::size_t len);

  // Every TSN up to this one has reached usrsctp (counting the packet just
  // read, with its edits); nothing before our first acknowledgement.
  std::optional<std::uint32_t> known() const { return known_; }

  // The packet with the edits made: unordered chunks flagged, withheld ones
  // left out. The checksum field is zeroed. Only the common header is left
  // when every chunk was withheld.
  static std::vector<std::uint8_t> apply(const std::uint8_t* packet, std::size_t len, const std::vector<Edit>& edits);

 private:
  // TSNs and request numbers compare by serial number arithmetic.
  struct SerialLess {
    bool operator()(std::uint32_t a, std::uint32_t b) const { return static_cast<std::int32_t>(a - b) < 0; }
  };
  // A stream the peer asked to reset.
  struct Reset {
    std::uint32_t request = 0;  // the request's sequence number
    std::uint32_t lastTsn = 0;  // the peer's last TSN before the reset
    std::uint32_t classified = 0;  // every chunk on the stream up to this TSN is classified
    bool restarted = false;     // the new numbering has begun...
    std::uint32_t restartTsn = 0;  // ...at this TSN
    bool messageUnordered = false;  // the message in progress is a straggler
  };

  void resetRequests(const std::uint8_t* chunk, std::size_t len, Reading& out);
  void resetResponses(const std::uint8_t* chunk, std::size_t len);
  std::optional<Edit::Kind> dataChunk(const std::uint8_t* chunk, std::size_t len, std::size_t offset);
  void received(std::uint32_t tsn);
  void acknowledged(std::uint32_t cumTsn);
  void joinUp();
  bool knownUpTo(std::uint32_t tsn) const;

  std::optional<std::uint32_t> lastRequest_;  // the peer's last request seen
  std::map<std::uint16_t, Reset> resets_;     // by stream id
  // Every TSN up to known_ has reached usrsctp (by our acknowledgements and
  // what we passed on since); above_ holds those passed on beyond a gap.
  std::optional<std::uint32_t> known_;
  std::set<std::uint32_t, SerialLess> above_;
};

}  // namespace zb::rtc

#endif  // ZB_RTC_SCTP_STRAGGLER_FILTER_H_
