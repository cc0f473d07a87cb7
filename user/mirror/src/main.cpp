// mirror: the echo service. It answers "ping" on channel 0 with "pong" on
// channel 1, three times, then exits. A passing run prints "MIRROR-READY\n"
// and "MIRROR-SERVED-3\n" and ends with status 0; when 200000 receive
// attempts bring fewer than three pings it prints "MIRROR-TIMEOUT\n" and ends
// with status 7.
#include "lib.hpp"

using namespace basalt;

namespace {
constexpr u64 PING_CHANNEL = 0;
constexpr u64 PONG_CHANNEL = 1;
constexpr u32 RECEIVE_BUDGET = 200000;
constexpr u32 PONGS_TO_SERVE = 3;
}  // namespace

extern "C" [[noreturn]] void _start() {
  write("MIRROR-READY\n"_b);
  u32 served = 0;
  u32 budget = RECEIVE_BUDGET;
  u8 storage[64] = {};
  const MutBytes buffer(storage);

  // The budget counts every receive attempt, whatever it answers; the third
  // pong ends the loop even when it also spent the last unit.
  while (served < PONGS_TO_SERVE && budget != 0) {
    budget = checked_sub32(budget, 1);
    const u64 r = msg_recv(PING_CHANNEL, buffer);
    if (r == ERR_TIMED_OUT) {
      yield_now();
      continue;
    }
    // Any other error is no message: poll again at once, without yielding.
    if (r > buffer.size()) continue;
    if (!buffer.first(r).equals("ping"_b)) continue;

    // The pong is retried without bound and without spending the budget.
    u64 sent = msg_send(PONG_CHANNEL, "pong"_b);
    while (sent == ERR_TIMED_OUT) {
      yield_now();
      sent = msg_send(PONG_CHANNEL, "pong"_b);
    }
    // Any other refusal means no pong went out: it is dropped and not
    // counted, so "MIRROR-SERVED-3" never claims a pong nobody could receive.
    if (is_error(sent)) continue;
    served = checked_add32(served, 1);
  }

  if (served == PONGS_TO_SERVE) {
    write("MIRROR-SERVED-3\n"_b);
    exit(0);
  }
  write("MIRROR-TIMEOUT\n"_b);
  exit(7);
}
