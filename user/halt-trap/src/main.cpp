// halt-trap: tries the privileged `hlt` from ring 3, which must raise a
// general-protection fault that ends the program. A sound kernel shows only
// "RING3-GP-ATTEMPT\n"; "RING3-GP-SURVIVED\n" and exit 1 mean the
// instruction passed or the program was resumed after it.
#include "lib.hpp"

using namespace basalt;

extern "C" [[noreturn]] void _start() {
  write("RING3-GP-ATTEMPT\n"_b);
  asm volatile("hlt" ::: "memory");
  write("RING3-GP-SURVIVED\n"_b);
  exit(1);
}
