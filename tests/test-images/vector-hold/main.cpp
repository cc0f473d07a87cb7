// vector-hold: gives the sixteen vector registers values of its own pid,
// then computes for a while with no vector instruction, calling only
// uptime_ticks, so that the kernel takes the processor from it again and
// again and other programs (another vector-hold among them) run between.
// Afterwards every register must hold what it was given. Prints
// "VECTOR-HOLD-OK pid=<pid>" and exits 0, or "VECTOR-HOLD-LOST xmm<n>" and
// exits 1. The images are built without vector registers, so the compiler
// leaves them to this program's asm alone.
#include "lib.hpp"

using namespace basalt;

namespace {

constexpr u64 kTicks = 30;
constexpr u64 kSpins = 100'000;

u64 opaque(u64 value) {
  asm volatile("" : "+r"(value));
  return value;
}

#define VECTOR_SET(n) \
  "movq %[low], %%xmm" #n "\n" \
  "pinsrq $1, %[high], %%xmm" #n "\n" \
  "add $1, %[low]\n" \
  "add $1, %[high]\n"

#define VECTOR_CHECK(n) \
  "movq %%xmm" #n ", %%rax\n" \
  "cmp %%rax, %[low]\n" \
  "jne 1f\n" \
  "pextrq $1, %%xmm" #n ", %%rax\n" \
  "cmp %%rax, %[high]\n" \
  "jne 1f\n" \
  "add $1, %[low]\n" \
  "add $1, %[high]\n" \
  "add $1, %[held]\n"

}  // namespace

extern "C" [[noreturn]] void _start() {
  const u64 pid = getpid();
  const u64 low = wrapping_mul(pid, 0x9E37'79B9'7F4A'7C15);
  const u64 high = ~low;

  u64 set_low = low, set_high = high;
  asm volatile(VECTOR_SET(0) VECTOR_SET(1) VECTOR_SET(2) VECTOR_SET(3) VECTOR_SET(4) VECTOR_SET(5)
                   VECTOR_SET(6) VECTOR_SET(7) VECTOR_SET(8) VECTOR_SET(9) VECTOR_SET(10) VECTOR_SET(11)
                       VECTOR_SET(12) VECTOR_SET(13) VECTOR_SET(14) VECTOR_SET(15)
               : [low] "+r"(set_low), [high] "+r"(set_high));

  const u64 start = uptime_ticks();
  u64 sum = 0;
  while (uptime_ticks() - start < kTicks)
    for (u64 i = 0; i < kSpins; i = checked_add(i, 1)) sum = opaque(wrapping_add(sum, i));

  u64 check_low = low, check_high = high, held = 0;
  asm volatile(VECTOR_CHECK(0) VECTOR_CHECK(1) VECTOR_CHECK(2) VECTOR_CHECK(3) VECTOR_CHECK(4) VECTOR_CHECK(5)
                   VECTOR_CHECK(6) VECTOR_CHECK(7) VECTOR_CHECK(8) VECTOR_CHECK(9) VECTOR_CHECK(10)
                       VECTOR_CHECK(11) VECTOR_CHECK(12) VECTOR_CHECK(13) VECTOR_CHECK(14) VECTOR_CHECK(15)
               "1:\n"
               : [low] "+r"(check_low), [high] "+r"(check_high), [held] "+r"(held)
               :
               : "rax", "cc");
  if (held != 16) {
    write("VECTOR-HOLD-LOST xmm"_b);
    write_u64(held);
    write("\n"_b);
    exit(1);
  }
  write("VECTOR-HOLD-OK pid="_b);
  write_u64(pid);
  write("\n"_b);
  exit(opaque(sum) == 0 ? 2 : 0);
}
