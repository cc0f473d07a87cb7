// seg-wide: a segment of 32 MiB (its own image.ld), more than an image
// segment may map. The image must be refused; were it run, it would print
// "SEG-WIDE-RAN" and exit 0.
#include "lib.hpp"

using namespace basalt;

extern "C" [[noreturn]] void _start() {
  write("SEG-WIDE-RAN\n"_b);
  exit(0);
}
