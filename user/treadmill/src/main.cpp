// treadmill: an endless loop that makes no system call, prints nothing and
// never ends by itself; the kernel must preempt it and end it. It links
// nothing (lib.hpp only for its types) and contains no run-time check.
#include "lib.hpp"

using namespace basalt;

namespace {

// An identity the compiler cannot see through: the counter goes to its stack
// slot and is read back on every pass, so the loop stays a real loop.
u64 opaque(u64 value) {
  asm volatile("" : "+m"(value));
  return value;
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  u64 counter = 0;
  for (;;) counter = opaque(wrapping_add(counter, 1));
}
