// selector-hold: a program's data-segment selectors are its own. ds, es,
// fs and gs must start null; it then loads fs and gs with its stack's
// selector (a user data selector under any kernel), computes across many
// ticks, calling only uptime_ticks, while other programs (another
// selector-hold among them) run between, and looks again. Prints
// "SELECTOR-HOLD-OK" and exits 0; "SELECTOR-HOLD-START <ds> <es> <fs> <gs>"
// (the low bytes, in hex) and exits 1 when they did not start null;
// "SELECTOR-HOLD-LOST" and exits 2 when fs or gs changed.
#include "lib.hpp"

using namespace basalt;

namespace {

constexpr u64 kTicks = 30;
constexpr u64 kSpins = 100'000;

u64 opaque(u64 value) {
  asm volatile("" : "+r"(value));
  return value;
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  u64 ds = 0, es = 0, fs = 0, gs = 0;
  asm volatile("mov %%ds, %0; mov %%es, %1; mov %%fs, %2; mov %%gs, %3" : "=r"(ds), "=r"(es), "=r"(fs), "=r"(gs));
  if ((ds | es | fs | gs) != 0) {
    const u64 selectors[] = {ds, es, fs, gs};
    write("SELECTOR-HOLD-START"_b);
    for (u64 selector : selectors) {
      write(" "_b);
      write_hex8(u8(selector));
    }
    write("\n"_b);
    exit(1);
  }
  u64 own = 0;
  asm volatile("mov %%ss, %0; mov %0, %%fs; mov %0, %%gs" : "=r"(own));

  const u64 start = uptime_ticks();
  u64 sum = 0;
  while (uptime_ticks() - start < kTicks)
    for (u64 i = 0; i < kSpins; i = checked_add(i, 1)) sum = opaque(wrapping_add(sum, i));

  asm volatile("mov %%fs, %0; mov %%gs, %1" : "=r"(fs), "=r"(gs));
  if (fs != own || gs != own) {
    write("SELECTOR-HOLD-LOST\n"_b);
    exit(2);
  }
  write("SELECTOR-HOLD-OK\n"_b);
  exit(opaque(sum) == 0 ? 3 : 0);
}
