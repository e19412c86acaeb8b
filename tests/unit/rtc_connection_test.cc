#include <gtest/gtest.h>

#include "rtc_test_util.h"

namespace zb::rtc {
namespace {

using testing::ChannelLog;
using testing::Peer;

TEST(RtcConnection, OfferAnswerConnectsAndCarriesMessages) {
  Api api;
  Peer a(api), b(api);
  ASSERT_TRUE(a.pc && b.pc);
  auto ch = a.pc->createDataChannel("chat");
  ASSERT_TRUE(ch.ok()) << ch.error().text();
  auto log = ChannelLog::attach(ch.value());
  ASSERT_TRUE(testing::negotiate(*a.pc, *b.pc).ok());
  ASSERT_TRUE(a.log->waitState(PeerState::Connected));
  ASSERT_TRUE(b.log->waitState(PeerState::Connected));
  ASSERT_TRUE(log->waitOpen());
  auto remote = b.log->waitRemoteChannel();
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->channel->label(), "chat");
  ASSERT_TRUE(ch.value()->sendText("hello").ok());
  ASSERT_TRUE(remote->waitMessages(1));
  EXPECT_EQ(remote->snapshot()[0].bytes, "hello");
}

}  // namespace
}  // namespace zb::rtc
