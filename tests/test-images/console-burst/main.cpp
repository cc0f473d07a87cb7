// console-burst: writes 2 MiB of short lines, then exits 0 (the child of
// spawn-flood).
#include "lib.hpp"

using namespace basalt;

extern "C" [[noreturn]] void _start() {
  u8 lines[4096] = {};
  for (u64 i = 0; i < sizeof lines; ++i) lines[i] = (i % 8 == 7) ? '\n' : 'y';
  for (u64 n = 0; n < 512; ++n) write(Bytes(lines, sizeof lines));
  exit(0);
}
