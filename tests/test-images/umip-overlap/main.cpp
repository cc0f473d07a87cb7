// umip-overlap: two executable segments over the same page, the second
// starting one byte into the first, so their linear decodes take different
// instructions over the same bytes (the host maps the second's file page,
// whose first byte is 00):
//   from 0x400000: 00 c0 | c0 c0 b8 | be 0f 00 08 90 | 90 | 90 | c3
//   from 0x400001:    c0 c0 c0 | b8 be 0f 00 08 | 90 | 90 | 90 | c3
// Both decodes hold the STR at 0x400006 inside a five-byte move (mov
// $0x9008000f,%esi at 0x400005; mov $0x08000fbe,%eax at 0x400004), and each
// displaces its own. The two jumps written over the bytes overlap, and the
// runner's page lies 0x010f8000 bytes on (image.ld), so each jump's
// distance ends in 0f 01: the second jump leaves the first's last byte, 01,
// behind it, and 0x400007 reads 0f 01 01: SGDT (%rcx), then nop, nop, ret.
// The program calls that address. With prevention on the SGDT must never
// run (the image is refused: two executable segments over the same bytes);
// were it to run, the program prints "UMIP-OVERLAP-RAN" and the table it
// read and exits 1.
#include "../ran.hpp"

using namespace basalt;

asm(".section .overlap_head,\"ax\"\n"
    "  .byte 0x00\n"
    ".section .overlap_tail,\"ax\"\n"
    "  .byte 0xc0, 0xc0, 0xc0, 0xb8, 0xbe, 0x0f, 0x00, 0x08, 0x90, 0x90, 0xc3\n");

extern "C" [[noreturn]] void _start() {
  u8 table[10] = {};
  ran::call_with_table_in_rcx(0x400007, table);
  ran::report("UMIP-OVERLAP-RAN"_b, table, sizeof table);
}
