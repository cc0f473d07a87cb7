// The trap backend's pieces inside a program, and the page it shares with
// the runner.
//
// Every program gets, outside its image, its stack and its guard page, at
// kTrapBase:
//   +0x0000  the handler code (read and execute), copied from handler.cpp
//   +0x1000  the hand-off page, shared with the runner (read and write)
//   +0x2000  an inaccessible page, so that the handler stack cannot run
//            into the hand-off page
//   +0x3000  the handler stack (read and write), kTrapStackPages long
// A seccomp filter turns every system call into SIGSYS, whose handler runs
// on the handler stack: it copies the call into the hand-off page, sets its
// state to "request", waits for "answer" (spinning briefly, then sleeping
// on a futex; not spinning at all while the runner says spinning does not
// pay), puts the result into the saved rax and returns through
// rt_sigreturn, which restores every other register as the program left
// it. The saved rcx and r11 already hold what `syscall` put there (the
// return address and the flags): the program sees what a real call leaves.
// Faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP) go to a second entry
// that reports the signal the same way and returns only when the runner
// answers kTaken (the platform took the fault itself, and may have changed
// the saved registers); otherwise the runner ends the program. Where the
// platform runs a timer, its interrupt (kInterruptSignal) goes to a third
// entry that reports it and returns once answered, the runner having read
// and perhaps changed the saved registers meanwhile; holding the program
// at its interrupt is not answering it.
//
// The program can write the hand-off page at any time and run the handler
// code with registers of its own: the runner trusts nothing it reads there.
// What that gives a program (each a row of tests/e2e/handoff_table.cpp):
// - a request written without trapping is answered as the same call would
//   be; a request of another kind ends the program; a forged fault report
//   ends it with that fault (of a signal the handler does not report: as
//   killed, for a bad request);
// - the handler's `syscall` instructions reach the host only for the three
//   calls the filter lets through from its page (its own doorbell, futex on
//   its own memory, rt_sigreturn of its own frames); any other number there
//   traps like every call. A futex wait of its own hangs only itself (its
//   time limit ends it); an rt_sigreturn that blocks SIGSYS or spoils the
//   signal stack gets it killed by the host at its next call (no core file);
//   one that turns the signal stack off leaves its calls answered;
// - the flags it may clear or set (the runner sleeps, the handler may spin)
//   or the spin budget it may set slow only its own calls: the runner
//   sleeps at most 10 ms at a time, the handler spins within fixed bounds;
// - the code page and the page below it stay unwritable, to the program and
//   to the calls it asks the kernel to fill.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sim::trap {

inline constexpr std::uint64_t kTrapBase = 0x6000'0000'0000;
inline constexpr std::uint64_t kCodeAt = kTrapBase;
inline constexpr std::uint64_t kPageAt = kTrapBase + 0x1000;
inline constexpr std::uint64_t kStackLow = kTrapBase + 0x3000;
inline constexpr std::uint64_t kTrapStackPages = 16;
inline constexpr std::uint64_t kTrapEnd = kStackLow + kTrapStackPages * 0x1000;

// The one descriptor a program holds from its start: the runner's doorbell
// (an eventfd the handler writes 8 bytes to when the runner sleeps).
inline constexpr int kDoorbellFd = 3;

// States of the hand-off page.
inline constexpr std::uint32_t kIdle = 0;
inline constexpr std::uint32_t kRequest = 1;  // set by the program
inline constexpr std::uint32_t kAnswer = 2;   // set by the runner

// What a request is.
inline constexpr std::uint32_t kCall = 0;
inline constexpr std::uint32_t kFault = 1;
inline constexpr std::uint32_t kInterrupt = 2;

// The answer to a fault that lets the program go on.
inline constexpr std::uint64_t kTaken = 1;

// The timer's interrupt, sent by the runner.
inline constexpr int kInterruptSignal = SIGVTALRM;

// The hand-off page; the offsets are written into the handler code too.
struct HandOff {
  std::uint32_t state;         // futex word: kIdle, kRequest, kAnswer
  std::uint32_t runner_sleeps; // the runner sleeps: ring the doorbell
  std::uint32_t program_sleeps;// the program sleeps on state: wake it
  std::uint32_t kind;          // kCall or kFault
  std::uint64_t number;        // call: the saved rax
  std::uint64_t args[3];       // call: the saved rdi, rsi, rdx
  std::uint64_t address;       // call: si_call_addr; fault: si_addr
  std::uint64_t signal;        // fault: the signal
  std::uint64_t code;          // fault: si_code
  std::uint64_t rip;           // fault: the saved rip
  std::uint64_t result;        // the answer: rax, or kTaken for a fault
  std::uint64_t spin;          // the handler's own spin budget (handler.cpp)
  std::uint64_t context;       // the signal's ucontext on the handler stack, for fault reports
  std::uint32_t may_spin;      // set by the runner: the handler may spin for its answer
};
static_assert(offsetof(HandOff, state) == 0 && offsetof(HandOff, runner_sleeps) == 4 &&
              offsetof(HandOff, program_sleeps) == 8 && offsetof(HandOff, kind) == 12 &&
              offsetof(HandOff, number) == 16 && offsetof(HandOff, args) == 24 && offsetof(HandOff, address) == 48 &&
              offsetof(HandOff, signal) == 56 && offsetof(HandOff, code) == 64 && offsetof(HandOff, rip) == 72 &&
              offsetof(HandOff, result) == 80 && offsetof(HandOff, spin) == 88 &&
              offsetof(HandOff, context) == 96 && offsetof(HandOff, may_spin) == 104);

// The signals the fault entry is installed for.
inline constexpr std::uint64_t kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

// The handler code as it is copied to kCodeAt, and its entry points as
// offsets into it.
std::span<const std::uint8_t> handler_code();
std::uint64_t sigsys_entry();
std::uint64_t fault_entry();
std::uint64_t interrupt_entry();
std::uint64_t restorer_entry();

// The arming code's places, as offsets (install.cpp): where it starts,
// where each of its two legs stops (the address after its int3) and where
// a refused call stops it.
struct ArmPoints {
  std::uint64_t start, taken, armed, refused;
};
ArmPoints arm_points();

}  // namespace sim::trap
