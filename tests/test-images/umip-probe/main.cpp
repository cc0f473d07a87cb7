// umip-probe: the five instructions user-mode instruction prevention
// forbids. getpid picks which (a test injects 0 to 4: SGDT, SIDT, SLDT, STR,
// SMSW; any other pid tries all five in turn). Before each it prints
// "UMIP-TRY <name>\n" and after it "UMIP-RAN <name>\n"; with prevention on
// the first try ends in a general-protection fault. If everything ran it
// exits 1.
#include "lib.hpp"

using namespace basalt;

namespace {

constexpr u64 kInstructions = 5;

Bytes name_of(u64 which) {
  switch (which) {
    case 0: return "sgdt"_b;
    case 1: return "sidt"_b;
    case 2: return "sldt"_b;
    case 3: return "str"_b;
    default: return "smsw"_b;
  }
}

// Register operands are 32-bit: a REX prefix in front of the opcode would
// leave the bare instruction one byte in, off the instruction stream, and
// the image would be refused.
void execute(u64 which) {
  u8 table[10] = {};
  u32 value = 0;
  switch (which) {
    case 0: asm volatile("sgdt %0" : "=m"(table)); break;
    case 1: asm volatile("sidt %0" : "=m"(table)); break;
    case 2: asm volatile("sldt %0" : "=r"(value)); break;
    case 3: asm volatile("str %0" : "=r"(value)); break;
    default: asm volatile("smsw %0" : "=r"(value)); break;
  }
  asm volatile("" : : "r"(value), "m"(table));
}

void try_one(u64 which) {
  write("UMIP-TRY "_b);
  write(name_of(which));
  write("\n"_b);
  execute(which);
  write("UMIP-RAN "_b);
  write(name_of(which));
  write("\n"_b);
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  u64 which = getpid();
  if (which < kInstructions) {
    try_one(which);
  } else {
    for (u64 i = 0; i < kInstructions; ++i) try_one(i);
  }
  exit(1);
}
