// Message channels: sixteen independent queues named by number. A send
// queues one whole message; a receive takes the oldest one whole. Nothing
// here blocks: "nothing now" is answered with ERR_TIMED_OUT at once and the
// caller yields and retries. The right to use messages is checked before
// these calls are reached.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "model/result.hpp"

namespace sim {

// Faulty channels, for showing that the programs catch them; as constructed,
// the sound ones (the hooks are marked "fault:").
struct ChannelFaults {
  bool first_lost = false;   // the first message sent on each channel is dropped, its send answered as sent
  bool next_channel = false;  // a message is queued on the channel after the one named (15 wraps to 0)
  u64 copies = 1;            // copies of each message queued, room allowing
  bool doubled_when_queued = false;  // a message sent to a channel already holding one is queued twice
  bool newest_first = false;  // a receive takes the newest message, not the oldest
  bool operator==(const ChannelFaults&) const = default;
};

class Channels {
 public:
  static constexpr u64 kChannels = 16;       // channels 0 to 15
  static constexpr std::size_t kDepth = 16;  // messages held per channel
  static constexpr u64 kMaxMessage = 256;    // bytes

  // Judges the numbers of a send before its bytes are read from the caller:
  // 0 when they are acceptable, ERR_INVALID for a channel above 15 or a
  // message over 256 bytes. send() applies the same check.
  static u64 check_send(u64 channel, u64 length);

  // msg_send (6). Queues a copy of the message and answers its length;
  // ERR_TIMED_OUT when the channel already holds 16 messages (nothing is
  // queued); ERR_INVALID as check_send. An empty message is a message.
  u64 send(u64 channel, std::span<const std::uint8_t> message);

  struct Received {
    u64 result;                       // the message length, or an error code
    std::vector<std::uint8_t> bytes;  // the message, to store at the buffer's start
  };

  // msg_recv (7). Takes the oldest message off the channel. ERR_TIMED_OUT
  // when none is waiting; ERR_INVALID for a channel above 15. A message
  // longer than the capacity is taken off the channel and dropped, and the
  // answer is ERR_INVALID with no bytes: no caller ever sees part of a
  // message, and one oversized message cannot stall the channel.
  Received recv(u64 channel, u64 capacity);

  ChannelFaults faults;

 private:
  std::array<std::deque<std::vector<std::uint8_t>>, kChannels> queues_;
  std::array<bool, kChannels> used_{};  // under first_lost: a message was sent on it

};

}  // namespace sim
