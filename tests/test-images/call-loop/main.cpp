// call-loop: 100000 getpid calls, then exit 0. What a benchmark of the cost
// of one intercepted call runs; it prints nothing.
#include "lib.hpp"

using namespace basalt;

extern "C" [[noreturn]] void _start() {
  for (u64 i = 0; i < 100000; i = checked_add(i, 1)) getpid();
  exit(0);
}
