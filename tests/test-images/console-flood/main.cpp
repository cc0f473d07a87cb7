// console-flood: writes short lines without end (a benchmark's worst case
// for the console kept). Never exits by itself.
#include "lib.hpp"

using namespace basalt;

extern "C" [[noreturn]] void _start() {
  u8 lines[4096] = {};
  for (u64 i = 0; i < sizeof lines; ++i) lines[i] = (i % 8 == 7) ? '\n' : 'x';
  for (;;) write(Bytes(lines, sizeof lines));
}
