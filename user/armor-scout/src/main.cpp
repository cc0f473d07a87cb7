// armor-scout: checks that ring 3 cannot read the descriptor-table register.
// It prints "ARMOR-SCOUT-SGDT\n" and executes SGDT directly; under user-mode
// instruction prevention the fault ends it there. If the instruction
// completes, whatever it stored is a leak: "ARMOR-LEAK-SGDT base=" and the
// base as 16 lower-case hex digits, then exit 1.
#include "lib.hpp"

using namespace basalt;

namespace {

// SGDT stores the 16-bit limit at bytes 0-1 and the 64-bit base at bytes 2-9,
// both little-endian.
constexpr u64 REGISTER_IMAGE_SIZE = 10;
constexpr u64 BASE_FIRST = 2;
constexpr u64 BASE_LAST = 9;

}  // namespace

extern "C" [[noreturn]] void _start() {
  write("ARMOR-SCOUT-SGDT\n"_b);

  u8 image[REGISTER_IMAGE_SIZE] = {};
  // "+m": the zeroing must happen before the instruction, not be dropped as
  // overwritten.
  asm volatile("sgdt %0" : "+m"(image));

  write("ARMOR-LEAK-SGDT base="_b);
  // Most significant byte first: byte 9 down to byte 2.
  const MutBytes bytes(image);
  for (u64 i = BASE_LAST + 1; i > BASE_FIRST; i = checked_sub(i, 1))
    write_hex8(bytes[checked_sub(i, 1)]);
  write("\n"_b);
  exit(1);
}
