// seg-low: a segment in the first 64 KiB (its own image.ld), where page 0 lies.
// The image must be refused; were it run, it would print
// "SEG-LOW-RAN" and exit 0.
#include "lib.hpp"

using namespace basalt;

extern "C" [[noreturn]] void _start() {
  write("SEG-LOW-RAN\n"_b);
  exit(0);
}
