// umip-disp: an SLDT [rax] hidden in the displacement of a mul, entered two
// bytes in. A mul uses rax and rdx besides its operand, so its address is
// not taken through a register; any copy holds the displacement again, and
// the image must be refused. Were it run, it would print "UMIP-DISP-RAN"
// and exit 1.
#include "lib.hpp"

using namespace basalt;

asm(".section .text.umip_disp,\"ax\"\n"
    ".globl umip_disp\n"
    "umip_disp:\n"
    "  .byte 0xf7, 0xa3, 0x0f, 0x00, 0x00, 0xc3\n"  // mull 0xc300000f(%rbx); from +2: sldt (%rax); ret
    "  ret\n");
extern "C" void umip_disp();

extern "C" [[noreturn]] void _start() {
  u8 table[16] = {};
  auto hidden = reinterpret_cast<void (*)()>(reinterpret_cast<u64>(&umip_disp) + 2);
  asm volatile("call *%1" : : "a"(table), "r"(hidden) : "memory", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11");
  write("UMIP-DISP-RAN\n"_b);
  exit(1);
}
