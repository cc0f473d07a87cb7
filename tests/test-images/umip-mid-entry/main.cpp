// umip-mid-entry: `mov $0xf,%esi` (be 0f 00 00 00) holds an SLDT (%rax) one
// byte in; the runner displaces the move. The program calls that byte. A
// processor with the prevention ends it there with a general-protection
// fault. Under the runner the byte now holds the displaced jump's distance,
// which runs as whatever instruction its bytes make: no prevented
// instruction runs, but the program is not stopped either. It prints
// "UMIP-MID-ENTRY-RETURNED" and the bytes at rax (where the SLDT would have
// stored) if the call comes back, and exits 1. (Not in the robustness table:
// it does not yet end with the fault the processor would raise.)
#include "lib.hpp"

using namespace basalt;

asm(".section .text.umip_mid_entry,\"ax\"\n"
    ".globl umip_mid_entry_fn\n"
    "umip_mid_entry_fn:\n"
    "  mov $0xf, %esi\n"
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
