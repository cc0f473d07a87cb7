// panic-child: stands in for a child that panics. Adds its pid (never 0 from
// a sound kernel) to the largest value, which overflows, so a run prints
// "RING3-PANIC\n" and exits 101.
#include "lib.hpp"

using namespace basalt;

extern "C" [[noreturn]] void _start() {
  checked_add(~u64{0}, getpid());
  exit(0);
}
