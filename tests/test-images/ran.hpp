// For hostile images that try to run a prevented instruction: what they do
// once it ran. Included by their main.cpp; not an image of its own.
#pragma once

#include "lib.hpp"

namespace ran {

using namespace basalt;

// Calls `address` with rcx pointing at `table`: an SGDT (%rcx) there
// stores into it. rax and rsi may be changed on the way.
inline void call_with_table_in_rcx(u64 address, u8* table) {
  asm volatile("call *%1" : "+c"(table) : "r"(address) : "rax", "rsi", "memory", "cc");
}

// Prints `marker`, a space and the table's bytes in hex, then exits 1.
[[noreturn]] inline void report(Bytes marker, const u8* table, u64 size) {
  write(marker);
  write(" "_b);
  for (u64 i = 0; i < size; ++i) write_hex8(table[i]);
  write("\n"_b);
  exit(1);
}

}  // namespace ran
