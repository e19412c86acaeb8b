// What the filter makes of a peer's data on a stream it asked to reset:
// sequences of packets in both directions, as aiortc and a peer that keeps
// to RFC 6525 send them, with the verdict expected for each incoming chunk.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "rtc/sctp_straggler_filter.h"
#include "sctp_packets.h"

namespace zb::rtc {
namespace {

using namespace test_packets;

// What became of a chunk: left alone, turned into unordered data, or taken out of the packet, so
// that the peer has to send it again.
enum class Verdict { Pass, Unordered, Withheld };

// The steps of a case build on one another, because the filter learns from both directions: data
// and requests coming in, acknowledgements and responses going out.
struct Step {
  bool fromPeer;
  Bytes packet;
  Verdict verdict;  // of the packet's one DATA chunk; Pass for the rest
};

// Puts one chunk in each packet; the loop below relies on this when it expects a single edit at
// offset 12, right after the SCTP common header.
Step in(Bytes chunk, Verdict v = Verdict::Pass) { return Step{true, packet({chunk}), v}; }
Step out(Bytes chunk) { return Step{false, packet({chunk}), Verdict::Pass}; }

struct Case {
  const char* what;
  std::vector<Step> steps;
};

// After a performed reset the receiver expects stream sequence number 0 again. An ordered chunk
// still numbered 5 would wait for 0 to 4, so it has to go unordered until the peer itself restarts
// at 0.
TEST(RtcStragglerFilter, DataAfterAResetRequestIsSortedInTsnOrder) {
  const Verdict P = Verdict::Pass, Un = Verdict::Unordered, W = Verdict::Withheld;
  // data(101, 1, 5, ...) is TSN 101 on stream 1 with sequence number 5; resetRequest(7, 100, {1})
  // is request 7 with reset point 100. In the second case 101 to 103 carry 5, 5 and 6 and go
  // unordered, then 104 carries 0 and passes. A repeat of 102 is still unordered, as its TSN lies
  // before the restart.
  const Case cases[] = {
      {"a peer that keeps to the RFC restarts at 0 and is never touched",
       {in(data(100, 1, 4, B | E)), out(sack(100)), in(resetRequest(7, 100, {1})), out(resetResponse(7, kPerformed)),
        in(data(101, 1, 0, B | E), P), in(data(102, 1, 1, B), P), in(data(103, 1, 1, E), P)}},
      {"what aiortc sends after its request goes unordered, up to its restart at 0",
       {in(data(100, 1, 4, B | E)), out(sack(100)), in(resetRequest(7, 100, {1})), out(resetResponse(7, kPerformed)),
        in(data(101, 1, 5, B), Un), in(data(102, 1, 5, E), Un), in(data(103, 1, 6, B | E), Un),
        in(data(104, 1, 0, B), P), in(data(105, 1, 0, E), P), in(data(106, 1, 1, B | E), P),
        // Sent again, each is what it was the first time.
        in(data(102, 1, 5, E), Un), in(data(104, 1, 0, B), P)}},
      {"other streams, chunks up to the reset point and the peer's own unordered data pass",
       {in(data(100, 1, 4, B)), out(sack(99)), in(resetRequest(7, 101, {1})), out(resetResponse(7, kInProgress)),
        in(data(101, 1, 4, E), P), out(resetResponse(7, kPerformed)), in(data(102, 3, 9, B | E), P),
        in(data(103, 1, 0, B | E | U), P), in(data(104, 1, 5, B | E), Un)}},
      {"a chunk past the reset point waits for everything up to it",
       {in(data(100, 1, 4, B | E)), out(sack(100)), in(resetRequest(7, 102, {1})), out(resetResponse(7, kInProgress)),
        in(data(103, 1, 5, B | E), W), in(data(104, 1, 0, B | E), W), in(data(101, 2, 0, B | E), P),
        in(data(102, 1, 5, B | E), P), in(data(104, 1, 0, B | E), W), in(data(103, 1, 6, B | E), Un),
        in(data(104, 1, 0, B | E), P)}},
      {"a chunk above a gap waits for the gap to be filled",
       {in(data(100, 1, 4, B | E)), out(sack(100)), in(resetRequest(7, 100, {1})), out(resetResponse(7, kPerformed)),
        in(data(102, 2, 0, B | E), P), in(data(103, 1, 0, B | E), W), in(data(101, 2, 1, B | E), P),
        in(data(103, 1, 0, B | E), P)}},
      {"a reset usrsctp refused keeps the old numbering",
       {in(data(100, 1, 4, B | E)), out(sack(100)), in(resetRequest(7, 100, {1})), out(resetResponse(7, kDenied)),
        in(data(101, 1, 5, B | E), P)}},
      {"every stream of a request is watched, each on its own",
       {in(data(100, 1, 4, B | E)), in(data(101, 3, 2, B | E)), out(sack(101)), in(resetRequest(7, 101, {1, 3})),
        out(resetResponse(7, kPerformed)), in(data(102, 3, 0, B | E), P), in(data(103, 1, 5, B | E), Un),
        in(data(104, 1, 0, B | E), P), in(data(105, 3, 1, B | E), P)}},
      {"a later request for the stream starts over",
       {in(data(100, 1, 4, B | E)), out(sack(100)), in(resetRequest(7, 100, {1})), out(resetResponse(7, kPerformed)),
        in(data(101, 1, 0, B | E), P), in(data(102, 1, 1, B | E), P), out(sack(102)),
        in(resetRequest(8, 102, {1})), out(resetResponse(8, kPerformed)), in(data(103, 1, 2, B | E), Un),
        in(data(104, 1, 0, B | E), P)}},
  };
  for (const Case& c : cases) {
    // A fresh filter for each case, since it remembers earlier requests and TSNs.
    StragglerFilter f;
    int n = 0;
    for (const Step& s : c.steps) {
      ++n;
      if (!s.fromPeer) {
        // Outgoing packets get no verdict but must be fed in: the response tells whether the reset
        // took place. After a denied one, chunk 101 with number 5 passes untouched.
        f.outgoing(s.packet.data(), s.packet.size());
        continue;
      }
      StragglerFilter::Reading r = f.incoming(s.packet.data(), s.packet.size());
      Verdict got = Verdict::Pass;
      if (!r.edits.empty()) {
        ASSERT_EQ(r.edits.size(), 1u) << c.what << ", step " << n;
        EXPECT_EQ(r.edits[0].offset, 12u);
        got = r.edits[0].kind == StragglerFilter::Edit::Kind::Withhold ? Verdict::Withheld : Verdict::Unordered;
      }
      // The casts make a failure print 0, 1 or 2 for Pass, Unordered or Withheld.
      EXPECT_EQ(static_cast<int>(got), static_cast<int>(s.verdict)) << c.what << ", step " << n;
    }
  }
}

// Requests are told apart by their number: 7 sent again reports nothing, 8 is new. The report does
// not wait for a response, as none is fed in here.
TEST(RtcStragglerFilter, ReportsEachRequestOnce) {
  StragglerFilter f;
  Bytes p = packet({resetRequest(7, 100, {1, 3})});
  EXPECT_EQ(f.incoming(p.data(), p.size()).resetRequested, (std::vector<std::uint16_t>{1, 3}));
  EXPECT_TRUE(f.incoming(p.data(), p.size()).resetRequested.empty()) << "a retransmission";
  Bytes next = packet({resetRequest(8, 100, {5})});
  EXPECT_EQ(f.incoming(next.data(), next.size()).resetRequested, (std::vector<std::uint16_t>{5}));
}

TEST(RtcStragglerFilter, EditsChangeOnlyTheirChunks) {
  StragglerFilter f;
  Bytes setup[] = {packet({data(100, 1, 4, B | E)}), packet({resetRequest(7, 100, {1})})};
  for (const Bytes& p : setup) f.incoming(p.data(), p.size());
  Bytes acks[] = {packet({sack(100)}), packet({resetResponse(7, kPerformed)})};
  for (const Bytes& p : acks) f.outgoing(p.data(), p.size());
  // A straggler, a chunk of another stream, then a chunk above a gap.
  Bytes p = packet({data(101, 1, 5, B | E), data(102, 2, 0, B | E), data(104, 1, 6, B | E)});
  StragglerFilter::Reading r = f.incoming(p.data(), p.size());
  // Three chunks, two edits: 101 goes unordered, 102 on stream 2 stays, and 104 is withheld
  // because 103 is missing.
  ASSERT_EQ(r.edits.size(), 2u);
  Bytes edited = StragglerFilter::apply(p.data(), p.size(), r.edits);
  Bytes want = packet({data(101, 1, 5, B | E | U), data(102, 2, 0, B | E)});
  // Bytes 8 to 11 are the checksum field of the common header; the old value would not fit the
  // edited bytes.
  for (int i = 8; i < 12; ++i) want[i] = 0;  // the checksum is left to the caller
  EXPECT_EQ(edited, want);
  Bytes all = packet({data(104, 1, 6, B | E)});
  r = f.incoming(all.data(), all.size());
  // 103 has still not arrived, so 104 is withheld again, and this time it is the packet's sole
  // chunk.
  ASSERT_EQ(r.edits.size(), 1u);
  EXPECT_EQ(StragglerFilter::apply(all.data(), all.size(), r.edits).size(), 12u) << "only the common header";
}

}  // namespace
}  // namespace zb::rtc
