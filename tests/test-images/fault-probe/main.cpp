// fault-probe: processor exceptions a program can raise on its own, each of
// which must end it with its kind of fault, never confuse the kernel.
// getpid picks the exception (a test injects it): 0 ud2, 1 int3, 2 divide
// by zero, 3 a jump to a non-canonical address, 4 the trap flag, 5 a jump
// to _start's return address (the kernel leaves none), 6 a call of the
// time function of the host's vsyscall page (velmora has none). Prints "FAULT-PROBE <n>\n" first; if the exception does not
// end it, prints "FAULT-PROBE-SURVIVED\n" and exits 1.
#include "lib.hpp"

using namespace basalt;

namespace {

[[gnu::noinline]] void raise_exception(u64 which) {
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
    default: break;
  }
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  u64 which = getpid();
  write("FAULT-PROBE "_b);
  write_u64(which);
  write("\n"_b);
  if (which == 5) asm volatile("jmp *%0" : : "r"(__builtin_return_address(0)));
  raise_exception(which);
  write("FAULT-PROBE-SURVIVED\n"_b);
  exit(1);
}
