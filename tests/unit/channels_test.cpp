/*
 * Tests the fixed set of message queues and the msg_send and msg_recv calls built on them. The
 * first tests drive Channels directly: send answers the length queued, ERR_TIMED_OUT when a queue
 * is full, or ERR_INVALID for a bad channel or length. recv answers the message, ERR_TIMED_OUT
 * when nothing waits, or ERR_INVALID for a message longer than the buffer. The MessageCalls
 * fixture then goes through Kernel::call with an ArrayMemory. It checks that rights, numbers and
 * caller memory are refused before any queue is touched.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/channels.hpp"
#include "model/handlers.hpp"
#include "model/kernel.hpp"

namespace {

using sim::Channels;
using sim::u64;

// Copies the characters as bytes, so "" gives an empty message rather than no message.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string text(const Channels::Received& received) {
  return {received.bytes.begin(), received.bytes.end()};
}

// The empty message stays a message of its own: it takes a queue slot and is received in turn with
// result 0.
TEST(Channels, MessagesArriveWholeInOrderAndNothingWaitingTimesOut) {
  Channels channels;
  EXPECT_EQ(channels.recv(0, 64).result, sim::ERR_TIMED_OUT);

  EXPECT_EQ(channels.send(0, bytes("ping")), 4u);
  EXPECT_EQ(channels.send(0, bytes("pingx")), 5u);
  EXPECT_EQ(channels.send(0, bytes("")), 0u);
  EXPECT_EQ(channels.send(0, bytes("p")), 1u);

  // Each expected text is copied into a std::string, so "" has size 0 and compares against the
  // bytes the empty message leaves.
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
  // Leaves channel 15 one short of kDepth, so the sends at the end show that a separate queue (14)
  // still accepts and that 15 takes exactly one more.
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
  // Each message is its own index, so the receives below can check first-in first-out order across
  // the whole depth.
  for (u64 n = 0; n < Channels::kDepth; ++n)
    ASSERT_EQ(channels.send(1, bytes(std::to_string(n))), std::to_string(n).size()) << n;
  EXPECT_EQ(channels.send(1, bytes("late")), sim::ERR_TIMED_OUT);

  EXPECT_EQ(text(channels.recv(1, 64)), "0");
  // One receive frees exactly one slot, so this send fits behind the remaining kDepth - 1
  // messages.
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
  // Each row is {channel, length, result}: 256 is the longest accepted length and 15 the last
  // channel. A zero length is valid and answers 0.
  const Row rows[] = {
      {0, 256, 256},
      {15, 0, 0},
      {16, 4, sim::ERR_INVALID},
      {~u64{0}, 4, sim::ERR_INVALID},
      {0, 257, sim::ERR_INVALID},
      {3, 1u << 20, sim::ERR_INVALID},
  };
  for (const Row& row : rows) {
    // A fresh Channels for each row, so an empty queue afterwards proves that a refused send
    // queued nothing.
    Channels channels;
    const std::vector<std::uint8_t> message(row.length, 'm');
    EXPECT_EQ(channels.send(row.channel, message), row.expected) << row.channel << "/" << row.length;
    const u64 checked = Channels::check_send(row.channel, row.length);
    // check_send answers 0 when a send would be accepted and ERR_INVALID otherwise, never the
    // length.
    EXPECT_EQ(checked, row.expected == sim::ERR_INVALID ? sim::ERR_INVALID : 0u) << row.channel;
    if (row.channel < Channels::kChannels) {
      // A capacity of 1024 holds even the 256-byte row, so the only possible results are that
      // message or ERR_TIMED_OUT.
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

  // The 9-byte message does not fit in 8, so it is answered ERR_INVALID and removed; the next
  // receive gets the message behind it.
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

// msg_send and msg_recv as programs make them: the right checked first,
// then the numbers and the caller's memory, and only then a queue.
struct MessageCalls : ::testing::Test {
  static constexpr u64 kBase = 0x10000;
  static constexpr u64 kSize = 4096;
  sim::ManualClock clock;
  sim::Kernel kernel{clock};
  sim::ArrayMemory memory{kBase, kSize};

  // Rights follow the profile: sandboxed lacks the message right, while ordinary and service have
  // it.
  u64 start(sim::Profile profile = sim::Profile::ordinary) {
    return kernel.admit("p", sim::Rights::of(profile)).pid;
  }
  // Every call here must come back as a result; a different Answer kind fails the test at this
  // point.
  u64 call(u64 pid, sim::Call number, u64 a0, u64 a1, u64 a2) {
    sim::Answer answer = kernel.call(pid, static_cast<u64>(number), {a0, a1, a2}, memory);
    EXPECT_EQ(answer.kind, sim::Answer::Kind::result);
    return answer.value;
  }
  u64 send(u64 pid, u64 channel, const std::string& message) {
    // Writes the message at kBase and passes the address that put answers with the message's
    // length, so a sender's buffer always starts at kBase.
    return call(pid, sim::Call::msg_send, channel, memory.put(kBase, message), message.size());
  }
  u64 recv(u64 pid, u64 channel, u64 address, u64 capacity) {
    return call(pid, sim::Call::msg_recv, channel, address, capacity);
  }
  // Reads straight from the mapped bytes; the address must lie within kBase to kBase + kSize.
  std::string at(u64 address, u64 length) {
    const auto& b = memory.bytes();
    return {b.begin() + (address - kBase), b.begin() + (address - kBase + length)};
  }
};

TEST_F(MessageCalls, MessageLandsAtTheStartOfTheReceiversBuffer) {
  const u64 client = start(), service = start(sim::Profile::service);
  // Half a kilobyte in, so the receive buffer never overlaps where send writes the outgoing
  // message.
  const u64 buffer = kBase + 512;
  EXPECT_EQ(recv(service, 0, buffer, 64), sim::ERR_TIMED_OUT);
  EXPECT_EQ(send(client, 0, "ping"), 4u);
  // Dots fill the buffer first, so anything the receive writes beyond the message's 4 bytes would
  // show in at().
  memory.put(buffer, std::string(64, '.'));
  EXPECT_EQ(recv(service, 0, buffer, 64), 4u);
  EXPECT_EQ(at(buffer, 6), "ping..");  // the rest of the buffer is left alone
  EXPECT_EQ(recv(service, 0, buffer, 64), sim::ERR_TIMED_OUT);

  EXPECT_EQ(send(service, 3, "\x11\x22\x33\x44\x55\x66\x77\x88"), 8u);
  EXPECT_EQ(recv(client, 2, buffer, 8), sim::ERR_TIMED_OUT);  // not on the other channel
  EXPECT_EQ(recv(client, 3, buffer, 8), 8u);
  EXPECT_EQ(at(buffer, 8), "\x11\x22\x33\x44\x55\x66\x77\x88");
}

// A denied send must leave the queue empty, and a denied receive must leave a waiting message in
// place for a receiver that holds the right.
TEST_F(MessageCalls, ProgramWithoutTheMessageRightIsDeniedAndTouchesNoQueue) {
  const u64 jailed = start(sim::Profile::sandboxed), other = start();
  const u64 buffer = kBase + 512;
  EXPECT_EQ(send(jailed, 0, "x"), sim::ERR_DENIED);
  EXPECT_EQ(recv(other, 0, buffer, 64), sim::ERR_TIMED_OUT);  // nothing was delivered

  ASSERT_EQ(send(other, 0, "ping"), 4u);
  EXPECT_EQ(recv(jailed, 0, buffer, 64), sim::ERR_DENIED);
  EXPECT_EQ(recv(other, 0, buffer, 64), 4u);  // still there for a receiver with the right
}

TEST_F(MessageCalls, BadNumbersAndMemoryAreRefusedBeforeAMessageIsTaken) {
  const u64 a = start(), b = start();
  ASSERT_EQ(send(a, 1, "pong"), 4u);
  struct Row {
    const char* what;
    u64 channel, address, capacity, expected;
  };
  const Row rows[] = {
      {"channel 16", 16, kBase, 64, sim::ERR_INVALID},
      {"buffer running past mapped memory", 1, kBase + kSize - 8, 64, sim::ERR_FAULT},
      {"buffer nowhere", 1, 0x10, 64, sim::ERR_FAULT},
  };
  for (const Row& row : rows)
    EXPECT_EQ(recv(b, row.channel, row.address, row.capacity), row.expected) << row.what;
  // The message sent at the start is still first in line, so none of the refused receives above
  // took it.
  EXPECT_EQ(recv(b, 1, kBase + 512, 64), 4u) << "the refused receives took the message";

  EXPECT_EQ(call(a, sim::Call::msg_send, 16, kBase, 4), sim::ERR_INVALID);
  // Only 2 bytes remain before the end of memory, so a 4-byte read faults. 257 is one over the
  // longest length.
  EXPECT_EQ(call(a, sim::Call::msg_send, 1, kBase + kSize - 2, 4), sim::ERR_FAULT);
  EXPECT_EQ(call(a, sim::Call::msg_send, 1, kBase, 257), sim::ERR_INVALID);
  EXPECT_EQ(recv(b, 1, kBase + 512, 64), sim::ERR_TIMED_OUT) << "a refused send queued something";
}

}  // namespace
