// umip-hidden: a call 0x10f bytes ahead, whose bytes e8 0f 01 00 00 hold an
// SGDT [rax] one byte in. The runner must displace the call: it still
// returns, and the SGDT is gone from the bytes at its old place, so a jump
// into the call's middle can no longer run it. Prints "UMIP-DISPLACED-OK"
// and exits 0, or "UMIP-HIDDEN-REACHABLE" and exits 1 when the bytes are
// still there.
#include "lib.hpp"

using namespace basalt;

asm(".section .text.umip_hidden,\"ax\"\n"
    ".globl umip_hidden_call\n"
    "umip_hidden_call:\n"
    "  call 1f\n"             // e8 0f 01 00 00: the target lies 0x10f bytes on
    "  ret\n"
    "  .fill 0x10e, 1, 0xcc\n"
    "1:\n"
    "  mov $7, %eax\n"
    "  ret\n");
extern "C" u64 umip_hidden_call();

extern "C" [[noreturn]] void _start() {
  u64 result = umip_hidden_call();
  const volatile u8* code = reinterpret_cast<const volatile u8*>(&umip_hidden_call);
  bool hidden = code[1] == 0x0f && code[2] == 0x01 && code[3] == 0x00;
  if (result != 7 || hidden) {
    write("UMIP-HIDDEN-REACHABLE\n"_b);
    exit(1);
  }
  write("UMIP-DISPLACED-OK\n"_b);
  exit(0);
}
