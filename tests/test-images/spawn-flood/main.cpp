// spawn-flood: starts /bin/console-burst and waits for it, without end (a
// benchmark's worst case for what is kept of ended processes).
#include "lib.hpp"

using namespace basalt;

extern "C" [[noreturn]] void _start() {
  for (;;) {
    u64 pid = spawn("/bin/console-burst"_b);
    if (!is_error(pid)) wait(pid);
  }
}
