// seg-fill: a 12 MiB writable segment (its own image.ld), within what a
// segment may map, which the program touches page by page before it
// prints "SEG-FILL-OK pages=3072" and exits 0. Under an address-space limit
// below its size it cannot be started.
#include "lib.hpp"

using namespace basalt;

extern "C" u8 seg_fill_start[];
extern "C" u8 seg_fill_end[];

extern "C" [[noreturn]] void _start() {
  u64 pages = 0;
  for (volatile u8* at = seg_fill_start; at < seg_fill_end; at += 4096, ++pages) *at = 1;
  write("SEG-FILL-OK pages="_b);
  write_u64(pages);
  write("\n"_b);
  exit(0);
}
