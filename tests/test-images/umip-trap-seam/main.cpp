// umip-trap-seam: an executable page that ends where the trap backend maps
// its handler code (0x600000000000), its last two bytes 0f 01. The handler
// begins 83 7e 08 01 75 5c (cmpl $1,8(%rsi); jne), so across the seam
// 0x5ffffffffffe reads SGDT 0x7501087e(%rbx); the handler runs on from its
// sixth byte: pop %rsp, then its hand-off of a call with the registers the
// program set (an unassigned call number), then ret, which the program
// points back at its own code. With prevention on the SGDT must never run;
// were it to run, the program prints "UMIP-TRAP-SEAM-RAN" and the table it
// read and exits 1. (Under the ptrace backend nothing lies past the page;
// the image is refused under both.)
#include "../ran.hpp"

using namespace basalt;

asm(".section .trap_seam,\"ax\"\n"
    "  .fill 0xffe, 1, 0xcc\n"
    "  .byte 0x0f, 0x01\n");

extern "C" [[noreturn]] void _start() {
  u8 table[10] = {};
  alignas(16) u64 context[32] = {};  // read as the signal's ucontext
  context[0x90 / 8] = 0xffff;        // the call number: none assigned
  alignas(16) u64 info[4] = {};      // read as the signal's siginfo
  info[2] = 0x5ffffffffffe;          // the call's address
  u64 base = reinterpret_cast<u64>(table) - 0x7501087e;
  u64* context_at = context;
  u64* info_at = info;
  asm volatile(
      "mov %%rsp, %%r12\n"
      "lea -512(%%rsp), %%r13\n"
      "and $-16, %%r13\n"
      "lea 1f(%%rip), %%rax\n"
      "mov %%rax, (%%r13)\n"  // where the handler's ret goes
      "push %%r13\n"          // what its pop %rsp takes
      "mov $0x5ffffffffffe, %%rax\n"
      "jmp *%%rax\n"
      "1:\n"
      "mov %%r12, %%rsp\n"
      : "+b"(base), "+d"(context_at), "+S"(info_at)
      : : "rax", "rcx", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "memory", "cc");
  ran::report("UMIP-TRAP-SEAM-RAN"_b, table, sizeof table);
}
