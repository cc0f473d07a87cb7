// umip-patch-fill: an executable segment whose bytes end at 0x400800, in
// the middle of its page, with `mov $0xc008000f,%esi` (be 0f 00 08 c0, an
// STR one byte in). The runner displaces the move and fills the rest of the
// page with int3; its pages lie 0xf8800 bytes past the end (image.ld), so
// the jump written over the move reads e9 00 88 0f 00, and with the first
// int3 after it 0x4007fe reads 0f 00 cc: STR %esp. The program jumps there.
// With prevention on the STR must never run (its result would show as rsp
// in the fault report of the int3 after it); the image is refused.
#include "lib.hpp"

using namespace basalt;

asm(".section .patch_fill,\"ax\"\n"
    "  .fill 0x7fb, 1, 0xcc\n"
    "  .byte 0xbe, 0x0f, 0x00, 0x08, 0xc0\n");

extern "C" [[noreturn]] void _start() {
  asm volatile("jmp *%0" : : "r"(u64{0x4007fe}));
  __builtin_unreachable();
}
