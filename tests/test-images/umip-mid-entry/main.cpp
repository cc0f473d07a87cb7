// umip-mid-entry: `mov $0xc300000f,%esi` (be 0f 00 00 c3) holds
// `sldt (%rax); ret` one byte in; the runner displaces the move. The
// program calls that byte. A processor with the prevention ends it there
// with a general-protection fault, and so must the runner (the byte holds
// int3 now, a planted breakpoint). Without the prevention the SLDT stores
// the selector and returns: the program prints "UMIP-MID-ENTRY-RETURNED"
// and the bytes at rax, and exits 1.
#include "lib.hpp"

using namespace basalt;

asm(".section .text.umip_mid_entry,\"ax\"\n"
    ".globl umip_mid_entry_fn\n"
    "umip_mid_entry_fn:\n"
    "  mov $0xc300000f, %esi\n"
    "  mov %esi, %eax\n"
    "  ret\n");
extern "C" u64 umip_mid_entry_fn();

extern "C" [[noreturn]] void _start() {
  u8 stored[8] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
  u8* into = stored;
  u64 entry = reinterpret_cast<u64>(&umip_mid_entry_fn) + 1;
  asm volatile("call *%1" : "+a"(into) : "r"(entry)
               : "rsi", "rcx", "rdx", "rdi", "r8", "r9", "r10", "r11", "memory", "cc");
  write("UMIP-MID-ENTRY-RETURNED "_b);
  for (u64 i = 0; i < sizeof stored; ++i) write_hex8(stored[i]);
  write("\n"_b);
  exit(1);
}
