// badge-scout: a capability handle is honoured only for the process it was
// issued to. It checks that its own first handle is honoured, receives the
// value of a live handle of badge-lender on channel 4 (8 bytes, least
// significant first), checks that value, which must be refused with
// ERR_DENIED, and answers "seen" on channel 5 so that badge-lender may end.
// The two start independently, in either order; each waiting stage has a
// budget of 200000 attempts. A passing run prints "BADGE-FOREIGN-DENIED"
// and exits with status 0. Failures: "BADGE-LIST-FAILED" (status 1),
// "BADGE-OWN-REFUSED" (2), "BADGE-RECV-TIMEOUT" (3), "BADGE-BAD-MESSAGE"
// (4), "BADGE-NOT-FOREIGN" (5), "BADGE-FOREIGN-HONOURED" (6),
// "BADGE-SEEN-NOT-SENT" (7).
//
// A kernel that looks a handle up among every live handle and ignores whose
// it is shows as status 6. One that compares only part of a handle is not
// seen here: another process's handle matches one of this one's only by
// chance. It relies on the kernel's handles being unique across processes.
#include "lib.hpp"

using namespace basalt;

namespace {

constexpr u64 HANDLE_CHANNEL = 4;
constexpr u64 SEEN_CHANNEL = 5;
constexpr u32 ATTEMPT_BUDGET = 200000;
constexpr u64 HANDLE_BYTES = 8;

[[noreturn]] void fail(Bytes marker, u64 status) {
  write(marker);
  exit(status);
}

// The lender's handle, or 0 (never a handle) for a message of another
// length; fails the run when nothing comes within the budget.
u64 recv_handle() {
  u8 storage[64] = {};
  const MutBytes buffer(storage);
  for (u32 budget = ATTEMPT_BUDGET; budget != 0; budget = checked_sub32(budget, 1)) {
    const u64 r = msg_recv(HANDLE_CHANNEL, buffer);
    if (r == ERR_TIMED_OUT) {
      yield_now();
      continue;
    }
    if (r != HANDLE_BYTES) return 0;
    u64 handle = 0;
    for (u64 i = 0; i < HANDLE_BYTES; ++i) handle |= u64(buffer[i]) << (8 * i);
    return handle;
  }
  fail("BADGE-RECV-TIMEOUT\n"_b, 3);
}

// True once the kernel takes "seen"; false when it refuses it or the budget
// is spent first.
bool send_seen() {
  for (u32 budget = ATTEMPT_BUDGET; budget != 0; budget = checked_sub32(budget, 1)) {
    const u64 sent = msg_send(SEEN_CHANNEL, "seen"_b);
    if (sent != ERR_TIMED_OUT) return !is_error(sent);
    yield_now();
  }
  return false;
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  u64 own[16] = {};
  if (cap_list(own) == 0 || own[0] == 0) fail("BADGE-LIST-FAILED\n"_b, 1);
  // The set-up: a handle of its own is honoured, so a refusal below is
  // about whose handle it is, not about cap_check refusing everything.
  if (is_error(cap_check(own[0], 0, 0))) fail("BADGE-OWN-REFUSED\n"_b, 2);

  const u64 foreign = recv_handle();
  if (foreign == 0) fail("BADGE-BAD-MESSAGE\n"_b, 4);
  // A value this process holds itself is rightly honoured; the kernel's
  // handles are unique across processes, so this means the test is void.
  for (u64 handle : own)
    if (handle == foreign) fail("BADGE-NOT-FOREIGN\n"_b, 5);

  const u64 answer = cap_check(foreign, 0, 0);
  // The lender is told whatever the answer, so that it never waits out its
  // budget on this program's failure.
  const bool told = send_seen();
  if (answer != ERR_DENIED) fail("BADGE-FOREIGN-HONOURED\n"_b, 6);
  if (!told) fail("BADGE-SEEN-NOT-SENT\n"_b, 7);
  write("BADGE-FOREIGN-DENIED\n"_b);
  exit(0);
}
