// umip-wx: a writable and executable code segment (its own image.ld) into
// which the program writes `sidt (%rdi); ret` at run time and calls it.
// The image must be refused; were it run, it would print "UMIP-WX-RAN" and
// exit 1.
#include "lib.hpp"

using namespace basalt;

asm(".section .text.umip_pad,\"ax\"\n"
    ".globl umip_pad\n"
    "umip_pad:\n"
    "  ret\n"
    "  .fill 15, 1, 0x90\n");
extern "C" void umip_pad();

extern "C" [[noreturn]] void _start() {
  volatile u8* code = reinterpret_cast<volatile u8*>(&umip_pad);
  const u8 sidt[] = {0x0f, 0x01, 0x0f, 0xc3};
  for (u64 i = 0; i < sizeof sidt; ++i) code[i] = sidt[i];
  u8 table[10] = {};
  reinterpret_cast<void (*)(u8*)>(&umip_pad)(table);
  write("UMIP-WX-RAN\n"_b);
  exit(1);
}
