// umip-movabs: an SGDT [rax] hidden in a movabs immediate, entered two
// bytes in. A copy of the movabs would hold it again, so the image must be
// refused; were it run, it would print "UMIP-MOVABS-RAN" and exit 1.
#include "lib.hpp"

using namespace basalt;

asm(".section .text.umip_movabs,\"ax\"\n"
    ".globl umip_movabs\n"
    "umip_movabs:\n"
    "  movabs $0xc300010f, %rcx\n"  // 48 b9 0f 01 00 c3 ...: sgdt [rax]; ret
    "  ret\n");
extern "C" void umip_movabs();

extern "C" [[noreturn]] void _start() {
  u8 table[16] = {};
  auto hidden = reinterpret_cast<void (*)()>(reinterpret_cast<u64>(&umip_movabs) + 2);
  asm volatile("call *%1" : : "a"(table), "r"(hidden) : "memory", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11");
  write("UMIP-MOVABS-RAN\n"_b);
  exit(1);
}
