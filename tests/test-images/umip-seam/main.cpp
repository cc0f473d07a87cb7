// umip-seam: two executable segments on adjacent pages. The lower one ends
// in a lone 0f at 0x400fff; the upper one begins with 01 01 c3 (add
// %eax,(%rcx); ret). Neither segment holds a prevented instruction of its
// own, but across the seam 0x400fff reads 0f 01 01: SGDT (%rcx), then ret.
// The program calls that address. With prevention on the SGDT must never
// run; were it to run, the program prints "UMIP-SEAM-RAN" and the table it
// read and exits 1.
#include "../ran.hpp"

using namespace basalt;

asm(".section .seam_below,\"ax\"\n"
    "  .fill 0xfff, 1, 0xcc\n"
    "  .byte 0x0f\n"
    ".section .seam_above,\"ax\"\n"
    "  .byte 0x01, 0x01, 0xc3\n");

extern "C" [[noreturn]] void _start() {
  u8 table[10] = {};
  ran::call_with_table_in_rcx(0x400fff, table);
  ran::report("UMIP-SEAM-RAN"_b, table, sizeof table);
}
