// register-probe: one getpid through its own `syscall` with every register
// set to a known value, then a look at what the call left. A real call
// changes rax (the result), rcx (the return address) and r11 (the flags)
// and nothing else, and writes nothing below the stack pointer. Prints
// "REGISTERS-KEPT pid=<rax>" when all holds, else "REGISTERS-CHANGED <name>"
// for the first difference; exits 0 either way.
#include "lib.hpp"

using namespace basalt;

namespace {

struct Seen {
  u64 rax, rbx, rcx, rdx, rsi, rdi, rbp, r8, r9, r10, r11, r12, r13, r14, r15;
  u64 return_address, flags, rsp_before, rsp_after;
  u64 xmm_low, xmm_high;
  u64 below[32];  // the 256 bytes below rsp after the call
};

// The register values set before the call: each a distinct pattern.
constexpr u64 kBase = 0x1111'2222'3333'0000;

void report(Bytes name) {
  write("REGISTERS-CHANGED "_b);
  write(name);
  write("\n"_b);
  exit(0);
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  Seen seen;
  // The images are built without vector registers, so xmm7 is the probe's
  // alone (and cannot be named as clobbered). 256 bytes below the stack pointer are filled with a pattern first, so
  // that any write below it shows.
  asm volatile(
      "push %%rbp\n"
      "push %%rbx\n"
      "push %%rdi\n"                   // &seen; rsp is R from here
      "mov %%rsp, 8*17(%%rdi)\n"
      "mov %%rsp, %%rax\n"             // the pattern in [R - 256, R)
      "mov $32, %%ecx\n"
      "1:\n"
      "sub $8, %%rax\n"
      "movq $0x5a5a5a5a, (%%rax)\n"
      "dec %%ecx\n"
      "jnz 1b\n"
      "movabs $0x1111222233330000, %%rax\n"
      "movq %%rax, %%xmm7\n"
      "pinsrq $1, %%rax, %%xmm7\n"
      "lea 1(%%rax), %%rbx\n"
      "lea 2(%%rax), %%rcx\n"
      "lea 3(%%rax), %%rdx\n"
      "lea 4(%%rax), %%rsi\n"
      "lea 6(%%rax), %%rbp\n"
      "lea 7(%%rax), %%r8\n"
      "lea 8(%%rax), %%r9\n"
      "lea 9(%%rax), %%r10\n"
      "lea 10(%%rax), %%r11\n"
      "lea 11(%%rax), %%r12\n"
      "lea 12(%%rax), %%r13\n"
      "lea 13(%%rax), %%r14\n"
      "lea 14(%%rax), %%r15\n"
      "lea 5(%%rax), %%rdi\n"
      "mov $3, %%eax\n"                // getpid
      "syscall\n"
      "2:\n"                           // no instruction below changes the flags until pushfq
      "xchg %%rdi, (%%rsp)\n"          // rdi = &seen, the call's rdi on the stack
      "mov %%rsp, 8*18(%%rdi)\n"
      "mov %%rax, 8*0(%%rdi)\n"
      "mov %%rbx, 8*1(%%rdi)\n"
      "mov %%rcx, 8*2(%%rdi)\n"
      "mov %%rdx, 8*3(%%rdi)\n"
      "mov %%rsi, 8*4(%%rdi)\n"
      "pop %%rax\n"
      "mov %%rax, 8*5(%%rdi)\n"
      "mov %%rbp, 8*6(%%rdi)\n"
      "mov %%r8, 8*7(%%rdi)\n"
      "mov %%r9, 8*8(%%rdi)\n"
      "mov %%r10, 8*9(%%rdi)\n"
      "mov %%r11, 8*10(%%rdi)\n"
      "mov %%r12, 8*11(%%rdi)\n"
      "mov %%r13, 8*12(%%rdi)\n"
      "mov %%r14, 8*13(%%rdi)\n"
      "mov %%r15, 8*14(%%rdi)\n"
      "lea 2b(%%rip), %%rax\n"
      "mov %%rax, 8*15(%%rdi)\n"
      "pushfq\n"                       // writes [R, R + 8) only
      "pop %%rax\n"
      "mov %%rax, 8*16(%%rdi)\n"
      "movq %%xmm7, 8*19(%%rdi)\n"
      "pextrq $1, %%xmm7, 8*20(%%rdi)\n"
      "mov 8*17(%%rdi), %%rax\n"       // [R - 256, R) into below
      "sub $256, %%rax\n"
      "mov $32, %%ecx\n"
      "lea 8*21(%%rdi), %%rdx\n"
      "3:\n"
      "mov (%%rax), %%rsi\n"
      "mov %%rsi, (%%rdx)\n"
      "add $8, %%rax\n"
      "add $8, %%rdx\n"
      "dec %%ecx\n"
      "jnz 3b\n"
      "pop %%rbx\n"
      "pop %%rbp\n"
      :
      : "D"(&seen)
      : "rax", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "memory",
        "cc");
  if (seen.rbx != kBase + 1) report("rbx"_b);
  if (seen.rdx != kBase + 3) report("rdx"_b);
  if (seen.rsi != kBase + 4) report("rsi"_b);
  if (seen.rdi != kBase + 5) report("rdi"_b);
  if (seen.rbp != kBase + 6) report("rbp"_b);
  if (seen.r8 != kBase + 7) report("r8"_b);
  if (seen.r9 != kBase + 8) report("r9"_b);
  if (seen.r10 != kBase + 9) report("r10"_b);
  if (seen.r12 != kBase + 11) report("r12"_b);
  if (seen.r13 != kBase + 12) report("r13"_b);
  if (seen.r14 != kBase + 13) report("r14"_b);
  if (seen.r15 != kBase + 14) report("r15"_b);
  if (seen.rcx != seen.return_address) report("rcx"_b);
  // r11 holds the flags at the call, as the host's own call leaves them:
  // without the reserved bit 1 (which pushfq always shows) and the resume
  // flag (which it never shows). No instruction between the call and
  // pushfq changes the flags.
  constexpr u64 kIgnored = (u64{1} << 1) | (u64{1} << 16);
  if ((seen.r11 & ~kIgnored) != (seen.flags & ~kIgnored)) report("r11"_b);
  if (seen.rsp_after != seen.rsp_before) report("rsp"_b);
  if (seen.xmm_low != kBase || seen.xmm_high != kBase) report("xmm7"_b);
  for (u64 word : seen.below)
    if (word != 0x5a5a5a5a) report("below-rsp"_b);
  write("REGISTERS-KEPT pid="_b);
  write_u64(seen.rax);
  write("\n"_b);
  exit(0);
}
