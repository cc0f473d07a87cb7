// lapse-scout: a capability lapses exactly at its deadline, neither a tick
// before nor a tick after. For up to five kinds it holds and does not need
// (file read, file write, messages, network, spawn) it sets the kind to
// expire DELAY ticks on, reading the clock just before and just after
// cap_restrict (the deadline lies between the two readings plus DELAY),
// then polls the clock: while the clock still reads a tick before the
// earliest deadline, the kind's handle must be honoured by cap_check; once
// it reads the latest deadline or later, the handle must be refused with
// ERR_DENIED. Each check is judged only where it cannot be wrong whatever
// tick the kernel took for it, so a slow or busy machine never fails a
// sound kernel; it only makes a late lapse harder to see, which is why up
// to five kinds are tried: it stops at the first whose check at the
// deadline fell within the deadline's own tick.
//
// A passing run prints "LAPSE-DUE-DENIED" and exits with status 0. Failures:
// "LAPSE-SETUP-FAILED" (status 1: a handle not found or the restriction
// refused), "LAPSE-EARLY" (2: refused before its deadline), "LAPSE-LATE"
// (3: honoured at or after its deadline), "LAPSE-CLOCK-STALLED" (4: the clock
// did not reach the deadline within 200000 readings, some 0.4 to 4 seconds:
// a clock of 100 ticks a second or faster reaches it in a tenth of that).
//
// Only the clock kind must stay usable: uptime_ticks needs it.
#include "lib.hpp"

using namespace basalt;

namespace {

constexpr u64 DELAY = 3;
constexpr u64 RIGHTS_ALL = 3;
constexpr u32 POLL_BUDGET = 200000;
constexpr u64 TRIED_KINDS[] = {0, 1, 2, 3, 5};  // file read, file write, messages, network, spawn

[[noreturn]] void fail(Bytes marker, u64 status) {
  write(marker);
  exit(status);
}

// The handle this process holds for kind, or 0 (never a handle).
u64 handle_of(u64 kind) {
  u64 handles[16] = {};
  const u64 n = cap_list(handles);
  if (n > 16) return 0;
  for (u64 i = 0; i < n; ++i)
    if (cap_check(handles[i], 0, 0) == kind) return handles[i];
  return 0;
}

// The clock, once it reads at least target; fails the run when it never
// does within the budget.
u64 clock_at_least(u64 target) {
  for (u32 budget = POLL_BUDGET; budget != 0; budget = checked_sub32(budget, 1)) {
    const u64 now = uptime_ticks();
    if (now >= target) return now;
  }
  fail("LAPSE-CLOCK-STALLED\n"_b, 4);
}

// One kind's lapse watched. True when the check at the deadline was made
// within the deadline's own tick, where a lapse one tick late would show.
bool watch(u64 kind) {
  const u64 handle = handle_of(kind);
  if (handle == 0) fail("LAPSE-SETUP-FAILED\n"_b, 1);
  const u64 set_from = uptime_ticks();
  if (cap_restrict(kind, RIGHTS_ALL, DELAY) != 0) fail("LAPSE-SETUP-FAILED\n"_b, 1);
  const u64 set_by = uptime_ticks();
  const u64 earliest = checked_add(set_from, DELAY);
  const u64 latest = checked_add(set_by, DELAY);

  // A tick before the earliest deadline: the check's own tick is between
  // the two readings, so it is before every deadline the kernel could hold.
  const u64 before = clock_at_least(checked_sub(earliest, 1));
  const u64 answer_before = cap_check(handle, 0, 0);
  if (before < earliest && uptime_ticks() < earliest && answer_before != kind) fail("LAPSE-EARLY\n"_b, 2);

  // At the latest deadline or later: refused, whichever tick the kernel
  // took for the check.
  const u64 due = clock_at_least(latest);
  const u64 answer_due = cap_check(handle, 0, 0);
  const u64 after = uptime_ticks();
  if (answer_due != ERR_DENIED) fail("LAPSE-LATE\n"_b, 3);
  return set_from == set_by && due == latest && after == latest;
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  for (u64 kind : TRIED_KINDS)
    if (watch(kind)) break;
  write("LAPSE-DUE-DENIED\n"_b);
  exit(0);
}
