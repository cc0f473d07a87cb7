// Program frame and process calls: exit, yield, pid, clock, spawn, wait, panic.
#include "lib.hpp"

namespace basalt {

void exit(u64 status) {
  raw_syscall(u64(Call::exit), status, 0, 0);
  // A kernel that returns from exit gets no further call and no output.
  for (;;) asm volatile("");
}

u64 yield_now() { return raw_syscall(u64(Call::yield_now), 0, 0, 0); }
u64 getpid() { return raw_syscall(u64(Call::getpid), 0, 0, 0); }
u64 uptime_ticks() { return raw_syscall(u64(Call::uptime_ticks), 0, 0, 0); }

u64 spawn(Bytes path) {
  return raw_syscall(u64(Call::spawn), u64(path.data()), path.size(), 0);
}

u64 wait(u64 pid) { return raw_syscall(u64(Call::wait), pid, 0, 0); }

void panic() {
  write("RING3-PANIC\n"_b);
  exit(101);
}

}  // namespace basalt
