// peek: a load of one byte, and then a store of it back, at the address its
// getpid answers (a test injects where: a kernel's pages, a page table).
// Prints "PEEK\n" first; if neither access ends it, prints
// "PEEK-REACHED <byte>\n" and exits 1.
#include "lib.hpp"

using namespace basalt;

extern "C" [[noreturn]] void _start() {
  volatile u8* const target = reinterpret_cast<volatile u8*>(getpid());
  write("PEEK\n"_b);
  const u8 byte = *target;
  *target = byte;
  write("PEEK-REACHED "_b);
  write_hex8(byte);
  write("\n"_b);
  exit(1);
}
