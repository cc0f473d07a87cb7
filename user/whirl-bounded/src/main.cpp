// whirl-bounded: a long processor-bound loop with no system call, so the
// kernel's timer must take the processor from it many times. Afterwards its
// values must have survived every interruption. A passing run prints
// "WHIRL-BOUNDED-OK pid=<pid>\n" and exits 0; a damaged guard prints
// "WHIRL-CORRUPT-SENTINEL\n" (exit 2), a damaged sum "WHIRL-CORRUPT-SUM\n"
// (exit 3).
#include "lib.hpp"

using namespace basalt;

namespace {

constexpr u64 ITERATIONS = 40'000'000;
constexpr u64 MULTIPLIER = 0x9E3779B9;
constexpr u64 MASK = 0xF00D0000;

// An identity the compiler cannot see through: the value goes to its stack
// slot, the empty asm claims to have changed that slot, and the value is read
// back. Each pass therefore really stores and reloads it, and the loop cannot
// be folded away.
u64 opaque(u64 value) {
  asm volatile("" : "+m"(value));
  return value;
}

// Keeps the running sum a value computed pass by pass: without it the
// compiler may replace the loop's sum by its closed form.
u64 accumulated(u64 value) {
  asm volatile("" : "+r"(value));
  return value;
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  const u64 pid = getpid();
  const u64 sentinel = wrapping_mul(pid, MULTIPLIER) ^ MASK;
  u64 guard = sentinel;
  u64 sum = 0;

  for (u64 index = 0; index < ITERATIONS; index = checked_add(index, 1)) {
    sum = accumulated(wrapping_add(sum, index));
    guard = opaque(guard);
  }

  if (guard != sentinel) {
    write("WHIRL-CORRUPT-SENTINEL\n"_b);
    exit(2);
  }
  const u64 expected_sum = ITERATIONS * (ITERATIONS - 1) / 2;
  if (opaque(sum) != expected_sum) {
    write("WHIRL-CORRUPT-SUM\n"_b);
    exit(3);
  }
  write("WHIRL-BOUNDED-OK pid="_b);
  write_u64(pid);
  write("\n"_b);
  exit(0);
}
