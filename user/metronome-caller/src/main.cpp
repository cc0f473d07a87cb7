// metronome-caller: the client of metronome. It sends one "stat" on channel 2
// and waits for the 8-byte little-endian pass count on channel 3. A passing
// run prints "METROCALL-OK passes=<v>\n" (v at least 1) and ends with status
// 0; otherwise "METROCALL-SEND-TIMEOUT\n" (1), "METROCALL-RECV-TIMEOUT\n" (2)
// or "METROCALL-BAD-REPLY\n" (3).
#include "lib.hpp"

using namespace basalt;

namespace {
constexpr u64 REQUEST_CHANNEL = 2;
constexpr u64 REPLY_CHANNEL = 3;
constexpr u32 ATTEMPT_BUDGET = 200000;
}  // namespace

extern "C" [[noreturn]] void _start() {
  // One budget for both phases, spent once per timed-out answer only: the
  // first successful call costs nothing.
  u32 budget = ATTEMPT_BUDGET;

  // The request is sent exactly once; a lost reply is never asked for again.
  while (msg_send(REQUEST_CHANNEL, "stat"_b) == ERR_TIMED_OUT) {
    yield_now();
    budget = checked_sub32(budget, 1);
    if (budget == 0) {
      write("METROCALL-SEND-TIMEOUT\n"_b);
      exit(1);
    }
  }

  u8 reply_storage[8] = {};
  const MutBytes reply(reply_storage);
  for (;;) {
    const u64 r = msg_recv(REPLY_CHANNEL, reply);
    if (r == reply.size()) {
      u64 passes = 0;
      for (u64 i = 0; i < reply.size(); ++i) passes |= u64(reply[i]) << (8 * i);
      // metronome counts passes from 1, so a zero count is never its reply.
      if (passes == 0) break;
      write("METROCALL-OK passes="_b);
      write_u64(passes);
      write("\n"_b);
      exit(0);
    }
    if (r != ERR_TIMED_OUT) break;
    yield_now();
    budget = checked_sub32(budget, 1);
    if (budget == 0) {
      write("METROCALL-RECV-TIMEOUT\n"_b);
      exit(2);
    }
  }
  write("METROCALL-BAD-REPLY\n"_b);
  exit(3);
}
