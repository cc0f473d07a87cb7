// fault-kinds: the ways a program can break the rules of memory and of
// ring 3 that fault-probe does not: a store into its own code, a jump into
// its stack, privileged instructions (cli, in, rdmsr), a load from a
// non-canonical address and one from the kernel's half. getpid picks one
// (a test injects it). Prints "FAULT-KINDS <n>\n" first; if the fault does
// not end it, prints "FAULT-KINDS-SURVIVED\n" and exits 1.
#include "lib.hpp"

using namespace basalt;

namespace {

[[gnu::noinline]] void break_rule(u64 which, u8* stack_code) {
  switch (which) {
    case 0: *reinterpret_cast<volatile u8*>(reinterpret_cast<u64>(&break_rule)) = 0xc3; break;
    case 1:
      stack_code[0] = 0xc3;  // ret: harmless, if the stack were executable
      reinterpret_cast<void (*)()>(stack_code)();
      break;
    case 2: asm volatile("cli"); break;
    case 3: asm volatile("inb $0x60, %%al" : : : "rax"); break;
    case 4: asm volatile("rdmsr" : : "c"(0x10) : "rax", "rdx"); break;
    case 5: (void)*reinterpret_cast<volatile u8*>(u64{0x8000000000000000}); break;
    case 6: (void)*reinterpret_cast<volatile u8*>(u64{0xffff800000001000}); break;
    default: break;
  }
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  u64 which = getpid();
  u8 stack_code[16] = {};
  write("FAULT-KINDS "_b);
  write_u64(which);
  write("\n"_b);
  break_rule(which, stack_code);
  write("FAULT-KINDS-SURVIVED\n"_b);
  exit(1);
}
