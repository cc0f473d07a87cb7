// rally-caller: the client of mirror. It runs three exchanges, each a "ping"
// on channel 0 answered by "pong" on channel 1, under one shared budget of
// 200000 send or receive attempts. A passing run prints "RALLY-CALLER-OK\n"
// and ends with status 0; any exchange unanswered or answered wrongly gives
// "RALLY-CALLER-FAILED\n" and status 1.
#include "lib.hpp"

using namespace basalt;

namespace {
constexpr u64 PING_CHANNEL = 0;
constexpr u64 PONG_CHANNEL = 1;
constexpr u32 ATTEMPT_BUDGET = 200000;
constexpr u32 EXCHANGES = 3;

// True once the kernel takes the ping; false when the budget is spent first.
bool send_ping(u32& budget) {
  for (;;) {
    if (budget == 0) return false;
    budget = checked_sub32(budget, 1);
    if (msg_send(PING_CHANNEL, "ping"_b) != ERR_TIMED_OUT) return true;
    yield_now();
  }
}

// True when the next message on the pong channel is exactly "pong". A wrong
// reply is consumed and fails the exchange; so does any error but a timeout.
bool recv_pong(u32& budget) {
  u8 storage[64] = {};
  const MutBytes buffer(storage);
  for (;;) {
    if (budget == 0) return false;
    budget = checked_sub32(budget, 1);
    const u64 r = msg_recv(PONG_CHANNEL, buffer);
    if (r == ERR_TIMED_OUT) {
      yield_now();
      continue;
    }
    if (r > buffer.size()) return false;
    return buffer.first(r).equals("pong"_b);
  }
}
}  // namespace

extern "C" [[noreturn]] void _start() {
  u32 budget = ATTEMPT_BUDGET;
  u32 pongs = 0;

  // A failed exchange is not retried; once the budget is spent the remaining
  // exchanges fail at once in send_ping.
  for (u32 exchange = 0; exchange < EXCHANGES; ++exchange) {
    if (!send_ping(budget)) continue;
    if (recv_pong(budget)) pongs = checked_add32(pongs, 1);
  }

  if (pongs == EXCHANGES) {
    write("RALLY-CALLER-OK\n"_b);
    exit(0);
  }
  write("RALLY-CALLER-FAILED\n"_b);
  exit(1);
}
