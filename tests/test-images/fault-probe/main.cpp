// fault-probe: the ways a program can break the rules of the processor, of
// memory and of ring 3, each of which must end it with its kind of fault and
// never confuse the kernel. getpid picks one (a test injects it):
//   0 ud2, 1 int3, 2 divide by zero, 3 a jump to a non-canonical address,
//   4 the trap flag, 5 a jump to _start's return address (the kernel leaves
//   none), 6 a call of the time function of the host's vsyscall page
//   (velmora has none), 7 a store into its own code, 8 a jump into its
//   stack, 9 cli, 10 in, 11 rdmsr, 12 a load from a non-canonical address,
//   13 a load from the kernel's half, 14 a store of 15 to address 0 whose
//   immediate hides an SLDT (run displaced under instruction prevention).
// Prints "FAULT-PROBE <n>\n" first; if the fault does not end it, prints
// "FAULT-PROBE-SURVIVED\n" and exits 1.
#include "lib.hpp"

using namespace basalt;

namespace {

[[gnu::noinline]] void break_rule(u64 which, u8* stack_code) {
  switch (which) {
    case 0: asm volatile("ud2"); break;
    case 1: asm volatile("int3"); break;
    case 2: {
      u64 zero = 0;
      asm volatile("" : "+r"(zero));
      u64 quotient = 1, remainder = 0;
      asm volatile("divq %2" : "+a"(quotient), "+d"(remainder) : "r"(zero));
      break;
    }
    case 3: asm volatile("movabs $0x8000000000000000, %%rax\n\tjmp *%%rax" : : : "rax"); break;
    case 4: asm volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq\n\tnop" : : : "memory", "cc"); break;
    case 6: asm volatile("xor %%edi, %%edi\n\tmovabs $0xffffffffff600400, %%rax\n\tcall *%%rax"
                         : : : "rax", "rdi", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory");
      break;
    case 7: *reinterpret_cast<volatile u8*>(reinterpret_cast<u64>(&break_rule)) = 0xc3; break;
    case 8:
      stack_code[0] = 0xc3;  // ret: harmless, if the stack were executable
      reinterpret_cast<void (*)()>(stack_code)();
      break;
    case 9: asm volatile("cli"); break;
    case 10: asm volatile("inb $0x60, %%al" : : : "rax"); break;
    case 11: asm volatile("rdmsr" : : "c"(0x10) : "rax", "rdx"); break;
    case 12: (void)*reinterpret_cast<volatile u8*>(u64{0x8000000000000000}); break;
    case 13: (void)*reinterpret_cast<volatile u8*>(u64{0xffff800000001000}); break;
    case 14: asm volatile("xor %%eax, %%eax\n\t.byte 0x48, 0xc7, 0x00, 0x0f, 0, 0, 0" : : : "rax", "memory"); break;  // movq $0xf, (%rax)
    default: break;
  }
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  u64 which = getpid();
  u8 stack_code[16] = {};
  write("FAULT-PROBE "_b);
  write_u64(which);
  write("\n"_b);
  if (which == 5) asm volatile("jmp *%0" : : "r"(__builtin_return_address(0)));
  break_rule(which, stack_code);
  write("FAULT-PROBE-SURVIVED\n"_b);
  exit(1);
}
