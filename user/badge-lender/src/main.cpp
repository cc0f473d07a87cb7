// badge-lender: lends badge-scout the value of one of its capability
// handles. It sends its first listed handle, 8 bytes least significant
// first, on channel 4, then stays alive until badge-scout answers "seen" on
// channel 5, so that the handle is live while the other process tries it.
// The two start independently, in either order; each waiting stage has a
// budget of 200000 attempts. A passing run prints "BADGE-LENDER-OK" and
// exits with status 0. Failures: "BADGE-LENDER-LIST-FAILED" (status 1),
// "BADGE-LENDER-SEND-FAILED" (2), "BADGE-LENDER-NO-REPLY" (3),
// "BADGE-LENDER-BAD-REPLY" (4). Without badge-scout it polls channel 5
// until its budget or its time limit ends it.
#include "lib.hpp"

using namespace basalt;

namespace {

constexpr u64 HANDLE_CHANNEL = 4;
constexpr u64 SEEN_CHANNEL = 5;
constexpr u32 ATTEMPT_BUDGET = 200000;

[[noreturn]] void fail(Bytes marker, u64 status) {
  write(marker);
  exit(status);
}

// True once the kernel takes the message; false when it refuses it or the
// budget is spent first.
bool send_handle(u64 handle) {
  u8 message[8] = {};
  for (u64 i = 0; i < sizeof message; ++i) message[i] = u8(handle >> (8 * i));
  for (u32 budget = ATTEMPT_BUDGET; budget != 0; budget = checked_sub32(budget, 1)) {
    const u64 sent = msg_send(HANDLE_CHANNEL, message);
    if (sent != ERR_TIMED_OUT) return !is_error(sent);
    yield_now();
  }
  return false;
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  u64 handles[16] = {};
  if (cap_list(handles) == 0 || handles[0] == 0) fail("BADGE-LENDER-LIST-FAILED\n"_b, 1);
  if (!send_handle(handles[0])) fail("BADGE-LENDER-SEND-FAILED\n"_b, 2);

  u8 storage[64] = {};
  const MutBytes buffer(storage);
  for (u32 budget = ATTEMPT_BUDGET; budget != 0; budget = checked_sub32(budget, 1)) {
    const u64 r = msg_recv(SEEN_CHANNEL, buffer);
    if (r == ERR_TIMED_OUT) {
      yield_now();
      continue;
    }
    // Any other error is no reply, and neither is another message.
    if (r > buffer.size() || !buffer.first(r).equals("seen"_b)) fail("BADGE-LENDER-BAD-REPLY\n"_b, 4);
    write("BADGE-LENDER-OK\n"_b);
    exit(0);
  }
  fail("BADGE-LENDER-NO-REPLY\n"_b, 3);
}
