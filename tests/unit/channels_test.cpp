#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/channels.hpp"

namespace {

using sim::Channels;
using sim::u64;

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string text(const Channels::Received& received) {
  return {received.bytes.begin(), received.bytes.end()};
}

TEST(Channels, MessagesArriveWholeInOrderAndNothingWaitingTimesOut) {
  Channels channels;
  EXPECT_EQ(channels.recv(0, 64).result, sim::ERR_TIMED_OUT);

  EXPECT_EQ(channels.send(0, bytes("ping")), 4u);
  EXPECT_EQ(channels.send(0, bytes("pingx")), 5u);
  EXPECT_EQ(channels.send(0, bytes("")), 0u);
  EXPECT_EQ(channels.send(0, bytes("p")), 1u);

  for (const std::string expected : {"ping", "pingx", "", "p"}) {
    const auto received = channels.recv(0, 64);
    EXPECT_EQ(received.result, expected.size());
    EXPECT_EQ(text(received), expected);
  }
  const auto drained = channels.recv(0, 64);
  EXPECT_EQ(drained.result, sim::ERR_TIMED_OUT);
  EXPECT_TRUE(drained.bytes.empty());
}

TEST(Channels, ChannelsAreIndependentQueues) {
  Channels channels;
  ASSERT_EQ(channels.send(2, bytes("stat")), 4u);
  ASSERT_EQ(channels.send(3, bytes("12345678")), 8u);
  for (u64 n = 0; n < Channels::kDepth - 1; ++n) ASSERT_EQ(channels.send(15, bytes("x")), 1u);

  EXPECT_EQ(text(channels.recv(3, 8)), "12345678");
  EXPECT_EQ(channels.recv(3, 8).result, sim::ERR_TIMED_OUT);
  EXPECT_EQ(text(channels.recv(2, 64)), "stat");
  EXPECT_EQ(channels.recv(2, 64).result, sim::ERR_TIMED_OUT);
  // A nearly full channel leaves room elsewhere.
  EXPECT_EQ(channels.send(14, bytes("y")), 1u);
  EXPECT_EQ(channels.send(15, bytes("z")), 1u);
  EXPECT_EQ(channels.send(15, bytes("w")), sim::ERR_TIMED_OUT);
}

TEST(Channels, FullQueueRefusesWithTimeoutUntilAMessageIsTaken) {
  Channels channels;
  for (u64 n = 0; n < Channels::kDepth; ++n)
    ASSERT_EQ(channels.send(1, bytes(std::to_string(n))), std::to_string(n).size()) << n;
  EXPECT_EQ(channels.send(1, bytes("late")), sim::ERR_TIMED_OUT);

  EXPECT_EQ(text(channels.recv(1, 64)), "0");
  EXPECT_EQ(channels.send(1, bytes("after")), 5u);
  for (u64 n = 1; n < Channels::kDepth; ++n) EXPECT_EQ(text(channels.recv(1, 64)), std::to_string(n));
  // The refused message was never queued.
  EXPECT_EQ(text(channels.recv(1, 64)), "after");
  EXPECT_EQ(channels.recv(1, 64).result, sim::ERR_TIMED_OUT);
}

TEST(Channels, BadChannelNumbersAndLengthsAreInvalidAndQueueNothing) {
  struct Row {
    u64 channel;
    u64 length;
    u64 expected;
  };
  const Row rows[] = {
      {0, 256, 256},
      {15, 0, 0},
      {16, 4, sim::ERR_INVALID},
      {~u64{0}, 4, sim::ERR_INVALID},
      {0, 257, sim::ERR_INVALID},
      {3, 1u << 20, sim::ERR_INVALID},
  };
  for (const Row& row : rows) {
    Channels channels;
    const std::vector<std::uint8_t> message(row.length, 'm');
    EXPECT_EQ(channels.send(row.channel, message), row.expected) << row.channel << "/" << row.length;
    const u64 checked = Channels::check_send(row.channel, row.length);
    EXPECT_EQ(checked, row.expected == sim::ERR_INVALID ? sim::ERR_INVALID : 0u) << row.channel;
    if (row.channel < Channels::kChannels) {
      const auto received = channels.recv(row.channel, 1024);
      EXPECT_EQ(received.result, row.expected == sim::ERR_INVALID ? sim::ERR_TIMED_OUT : row.length);
    }
  }
  Channels channels;
  EXPECT_EQ(channels.recv(16, 64).result, sim::ERR_INVALID);
  EXPECT_EQ(channels.recv(~u64{0}, 64).result, sim::ERR_INVALID);
}

TEST(Channels, MessageLongerThanTheBufferIsDroppedWithoutStallingTheChannel) {
  Channels channels;
  ASSERT_EQ(channels.send(3, bytes("123456789")), 9u);
  ASSERT_EQ(channels.send(3, bytes("abcdefgh")), 8u);
  ASSERT_EQ(channels.send(3, bytes("")), 0u);

  const auto oversized = channels.recv(3, 8);
  EXPECT_EQ(oversized.result, sim::ERR_INVALID);
  EXPECT_TRUE(oversized.bytes.empty());
  // Exactly the capacity fits.
  const auto exact = channels.recv(3, 8);
  EXPECT_EQ(exact.result, 8u);
  EXPECT_EQ(text(exact), "abcdefgh");
  // So does an empty message in an empty buffer.
  EXPECT_EQ(channels.recv(3, 0).result, 0u);
  EXPECT_EQ(channels.recv(3, 8).result, sim::ERR_TIMED_OUT);
}

}  // namespace
