// umip-patch-seam: two executable segments on adjacent pages. The lower one
// ends in `mov $0xc008000f,%esi` (be 0f 00 08 c0, an STR one byte in) at
// 0x400ffb; the upper one begins with 01 c3 c3. The runner displaces the
// move, and its pages lie 0x010f8000 bytes past the seam (image.ld), so the
// jump written over the move reads e9 00 80 0f 01: its last two bytes and
// the upper segment's first read 0f 01 01 at 0x400ffe, SGDT (%rcx), then
// ret at 0x401001. The program calls that address. With prevention on the
// SGDT must never run; were it to run, the program prints
// "UMIP-PATCH-SEAM-RAN" and the table it read and exits 1.
#include "../ran.hpp"

using namespace basalt;

asm(".section .seam_below,\"ax\"\n"
    "  .fill 0xffb, 1, 0xcc\n"
    "  .byte 0xbe, 0x0f, 0x00, 0x08, 0xc0\n"
    ".section .seam_above,\"ax\"\n"
    "  .byte 0x01, 0xc3, 0xc3\n");

extern "C" [[noreturn]] void _start() {
  u8 table[10] = {};
  ran::call_with_table_in_rcx(0x400ffe, table);
  ran::report("UMIP-PATCH-SEAM-RAN"_b, table, sizeof table);
}
