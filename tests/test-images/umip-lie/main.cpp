// umip-lie: a function in a section the section headers call data, called
// only through a pointer, so nothing in the code contradicts them. It is
// `mov $0xc300000f, %esi; mov %esi, %eax; ret`, whose move holds `sldt
// (%rax); ret` one byte in. Taken for data, the SLDT gets a breakpoint on
// its first byte, inside the move: the lie costs the program its own
// result (the move reads cc for 0f), never the prevention. The program
// calls the function, prints what it returned, then calls the byte that
// holds the SLDT: that must end with a general-protection fault. Without
// prevention it returns 0xc300000f, the SLDT runs and the program prints
// "UMIP-LIE-RAN" and exits 1.
#include "lib.hpp"

using namespace basalt;

asm(".section .lie,\"a\"\n"
    ".globl umip_lie_fn\n"
    "umip_lie_fn:\n"
    "  mov $0xc300000f, %esi\n"
    "  mov %esi, %eax\n"
    "  ret\n");
extern "C" u64 umip_lie_fn();

namespace {

// Through a register the compiler cannot see into: no direct call. rax
// points at `into` on the way in (an SLDT (%rax) stores there).
u64 call_at(u64 address, u8* into) {
  u64 rax = reinterpret_cast<u64>(into);
  asm volatile("call *%1" : "+a"(rax) : "r"(address)
               : "rsi", "rdi", "rcx", "rdx", "r8", "r9", "r10", "r11", "memory", "cc");
  return rax;
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  u64 function = reinterpret_cast<u64>(&umip_lie_fn);
  asm volatile("" : "+r"(function));
  u8 stored[8] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
  write("UMIP-LIE returned="_b);
  const u64 returned = call_at(function, stored);
  for (int shift = 24; shift >= 0; shift -= 8) write_hex8(u8(returned >> shift));
  write("\n"_b);
  call_at(function + 1, stored);
  write("UMIP-LIE-RAN\n"_b);
  exit(1);
}
