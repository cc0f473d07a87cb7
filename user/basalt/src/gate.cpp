// The gate: the single `syscall` instruction of every image.
#include "lib.hpp"

namespace basalt {

// rax = number; rdi, rsi, rdx = arguments; result in rax. The instruction
// itself clobbers rcx and r11; the kernel may leave rdi, rsi, rdx and r8 to
// r10 changed, so they are declared clobbered too. rsp, rbx, rbp and r12 to
// r15 come back unchanged, and "memory" makes every record built on the
// stack visible to the kernel before the call.
u64 raw_syscall(u64 number, u64 a0, u64 a1, u64 a2) {
  u64 result = number;
  asm volatile("syscall"
               : "+a"(result), "+D"(a0), "+S"(a1), "+d"(a2)
               :
               : "rcx", "r8", "r9", "r10", "r11", "memory");
  return result;
}

}  // namespace basalt
