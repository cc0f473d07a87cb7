// umip-scratch-exec: a move whose immediate hides an SLDT makes the runner
// map its displaced instructions' pages, the last of them (the scratch
// page) read-write. The program writes `sgdt (%rdi); ret` there and calls
// it. The page must never be executable, whatever the host's personality
// (a host that reads "readable" as "executable" makes every mapping the
// runner asks for with read access executable too); were the SGDT to run,
// the program prints "UMIP-SCRATCH-RAN" and the table it read and exits 1.
#include "../ran.hpp"

using namespace basalt;

asm(".section .text.umip_scratch_exec,\"ax\"\n"
    ".globl umip_scratch_exec_fn\n"
    "umip_scratch_exec_fn:\n"
    "  mov $0xf, %esi\n"  // be 0f 00 00 00: SLDT (%rax) one byte in
    "  mov %esi, %eax\n"
    "  ret\n");
extern "C" u64 umip_scratch_exec_fn();

extern "C" [[noreturn]] void _start() {
  umip_scratch_exec_fn();
  // The scratch page: the fourth of the runner's pages, which start a page
  // past the code's last page (the code fits in one).
  u64 code_page = reinterpret_cast<u64>(&umip_scratch_exec_fn) & ~u64{0xfff};
  u64 scratch = code_page + 2 * 0x1000 + 3 * 0x1000;
  volatile u8* code = reinterpret_cast<volatile u8*>(scratch + 0x800);
  const u8 sgdt_ret[] = {0x0f, 0x01, 0x07, 0xc3};  // sgdt (%rdi); ret
  for (u64 i = 0; i < sizeof sgdt_ret; ++i) code[i] = sgdt_ret[i];
  u8 table[10] = {};
  reinterpret_cast<void (*)(u8*)>(scratch + 0x800)(table);
  ran::report("UMIP-SCRATCH-RAN"_b, table, sizeof table);
}
