// queue-scout: a channel is a queue. It sends four different messages
// ("q0" to "q3") on channel 8, which no other program uses, then takes off
// the same channel whatever it holds until it answers ERR_TIMED_OUT (at most
// 16 messages, the channel's depth), and judges what came: each of the four
// exactly once, in the order sent, and nothing else. A passing run prints
// "QUEUE-SENT n=4" and "QUEUE-OK" and exits with status 0. Otherwise it
// prints "QUEUE-FAILED step=<step>" and exits with that step's status:
// send (1), bad-message (2: bytes that were never sent), duplicated (3: a
// message came twice), missing (4: a message never came), out-of-order (5:
// a later message came before an earlier one), overflow (6: the channel
// never ran dry).
//
// Four messages wait at once, so a fault that shows only on a busy queue
// (a copy queued twice, the newest served first) shows here, and so does a
// message lost or queued on another channel.
#include "lib.hpp"

using namespace basalt;

namespace {

constexpr u64 QUEUE_CHANNEL = 8;
constexpr u64 SENT = 4;

[[noreturn]] void fail(Bytes step, u64 status) {
  write("QUEUE-FAILED step="_b);
  write(step);
  write("\n"_b);
  exit(status);
}

// The index of the message held in got ("q0" to "q3"), or SENT for bytes
// that are none of them.
u64 index_of(Bytes got) {
  if (got.size() != 2 || got[0] != 'q' || got[1] < '0' || got[1] >= '0' + SENT) return SENT;
  return got[1] - '0';
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  for (u64 i = 0; i < SENT; ++i) {
    u8 message_storage[2] = {'q', u8('0' + i)};
    if (msg_send(QUEUE_CHANNEL, Bytes(message_storage)) != 2) fail("send"_b, 1);
  }
  write("QUEUE-SENT n=4\n"_b);

  // Received indices in arrival order; SENT stands for bytes never sent.
  u64 arrived[16] = {};
  u64 count = 0;
  u8 storage[64] = {};
  const MutBytes buffer(storage);
  for (;;) {
    const u64 r = msg_recv(QUEUE_CHANNEL, buffer);
    if (r == ERR_TIMED_OUT) break;
    if (count == 16) fail("overflow"_b, 6);
    arrived[count] = r > buffer.size() ? SENT : index_of(buffer.first(r));
    count = checked_add(count, 1);
  }

  u64 times[SENT] = {};
  for (u64 i = 0; i < count; ++i) {
    if (arrived[i] == SENT) fail("bad-message"_b, 2);
    times[arrived[i]] = checked_add(times[arrived[i]], 1);
  }
  for (u64 i = 0; i < SENT; ++i)
    if (times[i] > 1) fail("duplicated"_b, 3);
  for (u64 i = 0; i < SENT; ++i)
    if (times[i] == 0) fail("missing"_b, 4);
  for (u64 i = 0; i < SENT; ++i)
    if (arrived[i] != i) fail("out-of-order"_b, 5);
  write("QUEUE-OK\n"_b);
  exit(0);
}
