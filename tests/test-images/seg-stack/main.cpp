// seg-stack: a segment right where the stack goes (its own image.ld). The
// image must be refused; were it run, it would print
// "SEG-STACK-RAN" and exit 0.
#include "lib.hpp"

using namespace basalt;

extern "C" [[noreturn]] void _start() {
  write("SEG-STACK-RAN\n"_b);
  exit(0);
}
