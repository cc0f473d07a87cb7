// flutter: a service that stops at once. It announces each start with
// "FLUTTER-START\n", gives up the processor once and exits with status 0, so
// the supervisor sees a clean exit, never a fault.
#include "lib.hpp"

using namespace basalt;

extern "C" [[noreturn]] void _start() {
  write("FLUTTER-START\n"_b);
  yield_now();
  exit(0);
}
