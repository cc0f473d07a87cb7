// umip-ghost: `sgdt (%rdi); ret` as read-only constants. The code segment
// shares its first file page with the constants, so the host maps those
// bytes a second time, executable, one page on (image.ld: the code starts
// the next page at the same offset). The program calls that executable
// copy. With prevention on it must never run: the bytes the host maps
// executable beside the code are not the program's code. Were it to run it
// prints "UMIP-GHOST-RAN" and the table's first bytes and exits 1.
#include "../ran.hpp"

using namespace basalt;

// In .rodata, beside the headers: the first file page.
extern "C" const u8 umip_ghost_bytes[];
asm(".section .rodata.umip_ghost,\"a\"\n"
    ".globl umip_ghost_bytes\n"
    "umip_ghost_bytes:\n"
    "  .byte 0x0f, 0x01, 0x07, 0xc3\n");  // sgdt (%rdi); ret

extern "C" [[noreturn]] void _start() {
  u64 copy = reinterpret_cast<u64>(umip_ghost_bytes) + 0x1000;
  u8 table[10] = {};
  reinterpret_cast<void (*)(u8*)>(copy)(table);
  ran::report("UMIP-GHOST-RAN"_b, table, sizeof table);
}
