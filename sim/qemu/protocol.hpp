// What the ring-0 stub (stub/) and velmora-sim's qemu backend agree on: the
// guest's physical layout, the segment selectors, the vectors, and the
// hand-off page through which every event and command passes. Included by
// the stub's C++ and assembly (the #defines) and by the host.
//
// The conversation, one event at a time:
//   stub  writes the event (kind, vector, error code, CR2) and the ring-3
//         registers into the page, bumps event_seq, and writes one byte to
//         the doorbell port if the host sleeps; then waits for command_seq
//         to move.
//   host  reads the event, answers it (the registers of the program to run
//         next, its page-table root and settings), bumps command_seq, and
//         sends a wake-up byte if the stub has stopped spinning.
// Only ring 0 and the host can reach the page: no program maps it.
#pragma once

// ---- shared with the assembly

// Physical: the stub is loaded at 1 MiB; everything below kGuestPoolStart
// belongs to the stub and the hand-off page, everything above it to the
// host (page tables and program pages). The stub maps at most
// GUEST_RAM_MAX of RAM.
#define STUB_LOAD_PHYS 0x100000
#define HANDOFF_PHYS 0x3FF000
#define GUEST_POOL_START 0x400000
#define GUEST_RAM_MAX 0x40000000
// The stub runs in the top 2 GiB: physical address p is virtual
// KERNEL_BASE + p there, in every program's address space.
#define KERNEL_BASE 0xFFFFFFFF80000000
#define HANDOFF_VIRT (KERNEL_BASE + HANDOFF_PHYS)
// The local APIC's and the I/O APIC's registers, mapped uncached in the
// top 1 GiB.
#define APIC_PHYS 0xFEE00000
#define APIC_VIRT 0xFFFFFFFFFEE00000
#define IOAPIC_PHYS 0xFEC00000
#define IOAPIC_VIRT 0xFFFFFFFFFEC00000

// The GDT. sysret takes its selectors from STAR[63:48] (0x18 | 3): user
// code is that + 16, user data that + 8.
#define SEL_KERNEL_CODE 0x08
#define SEL_KERNEL_DATA 0x10
#define SEL_USER_BASE 0x18
#define SEL_USER_DATA 0x23
#define SEL_USER_CODE 0x2B
#define SEL_TSS 0x30

// The register block's offsets in the hand-off page (the page starts with
// it), in the order of struct UserRegisters.
#define OFFSET_RAX 0
#define OFFSET_RBX 8
#define OFFSET_RCX 16
#define OFFSET_RDX 24
#define OFFSET_RSI 32
#define OFFSET_RDI 40
#define OFFSET_RBP 48
#define OFFSET_RSP 56
#define OFFSET_R8 64
#define OFFSET_R9 72
#define OFFSET_R10 80
#define OFFSET_R11 88
#define OFFSET_R12 96
#define OFFSET_R13 104
#define OFFSET_R14 112
#define OFFSET_R15 120
#define OFFSET_RIP 128
#define OFFSET_RFLAGS 136

// The doorbell: an isa-debugcon port whose bytes reach the host. The
// wake-up the other way: a byte from the host arrives at the first serial
// port, whose line (ISA IRQ 4) the I/O APIC delivers as VECTOR_WAKE.
#define DOORBELL_PORT 0xE9
#define WAKE_PORT 0x3F8
#define WAKE_IRQ 4

// Vectors: the CPU's exceptions are 0-31; the local-APIC timer; the 8259's
// sixteen lines, remapped out of the exceptions' way and masked; the local
// APIC's spurious vector; and the system call, which has no vector of its
// own and is given one past the rest for the event.
#define VECTOR_TIMER 32
#define VECTOR_WAKE 33
#define VECTOR_PIC_BASE 0xE0
#define VECTOR_SPURIOUS 0xFF
#define VECTOR_SYSCALL 0x100

#ifndef __ASSEMBLER__

#include <stddef.h>
#include <stdint.h>

namespace sim::qemu {

inline constexpr uint64_t kStubLoad = STUB_LOAD_PHYS;
inline constexpr uint64_t kHandOffPhys = HANDOFF_PHYS;
inline constexpr uint64_t kGuestPoolStart = GUEST_POOL_START;
inline constexpr uint64_t kKernelBase = KERNEL_BASE;
inline constexpr uint64_t kGuestPage = 4096;
inline constexpr uint64_t kGuestRamMax = GUEST_RAM_MAX;

// The timer's period and the slice a program runs before it is preempted.
inline constexpr uint64_t kTickMicroseconds = 1000;
inline constexpr uint32_t kSliceTicks = 10;

// The CPU's exception vectors the host tells apart.
enum Vector : uint32_t {
  kDivide = 0,
  kDebug = 1,
  kBreakpoint = 3,
  kOverflow = 4,
  kBound = 5,
  kInvalidOpcode = 6,
  kNoDevice = 7,
  kDoubleFault = 8,
  kStackFault = 12,
  kGeneralProtection = 13,
  kPageFault = 14,
  kFloatingPoint = 16,
  kAlignment = 17,
  kMachineCheck = 18,
  kSimd = 19,
  kTimer = VECTOR_TIMER,
  kSyscall = VECTOR_SYSCALL,
};

struct UserRegisters {
  uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip, rflags;
};

// Stub to host.
enum Event : uint32_t {
  kNoEvent = 0,
  kReady = 1,      // set up; kernel_pml4e and features are valid
  kCall = 2,       // the program ran `syscall`: rax holds the number
  kFault = 3,      // a CPU exception in ring 3: vector, error_code, cr2
  // The timer took the processor from the program: error_code 1 when its
  // slice is over, 0 when the host asked for it.
  kPreempted = 4,
  // An exception in ring 0, the stub's own failure: vector, error_code,
  // cr2, fault_rip.
  kStubFault = 5,
  kRewritten = 6,  // the pages of kRewrite are rewritten
};

// Features the stub found at its start (kReady).
enum Feature : uint32_t {
  kHasUmip = 1u << 0,
};

// Settings of the program a command runs.
enum RunFlag : uint32_t {
  kUmip = 1u << 0,      // CR4.UMIP on while it runs
  kNewSlice = 1u << 1,  // its slice starts now (not when it resumes from a call)
  // Another program's state beyond its registers is in the CPU: save it
  // to state_out, load this one's from state_in.
  kSwapState = 1u << 2,
};

inline constexpr uint64_t kFxsaveBytes = 512;

// What a program has in the CPU besides its registers: its x87, SSE and
// MXCSR state as FXSAVE lays it out, and its data-segment selectors (ds,
// es, fs, gs), which ring 3 may load and another program could read.
struct ProgramState {
  alignas(16) uint8_t fxsave[kFxsaveBytes];
  uint16_t selectors[4];
};

enum Command : uint32_t {
  kNoCommand = 0,
  kRun = 1,      // load cr3, run_flags and the registers; enter ring 3
  // Rewrite the first rewrite_count pages of `rewrite` in place, each
  // word with itself. The host loads code into pages from outside the
  // guest, unseen by QEMU, whose translations of what a page held before
  // would otherwise run on; a write from inside the guest drops them.
  kRewrite = 2,
};

inline constexpr uint32_t kMaxRewrite = 256;

struct HandOff {
  UserRegisters regs;  // ring 3's, both ways; first, at the offsets above

  // stub -> host
  uint64_t event_seq;
  uint32_t event;
  uint32_t vector;
  uint64_t error_code;
  uint64_t cr2;        // page faults only: CR2 is stale after any other event
  uint64_t fault_rip;  // kStubFault: where ring 0 faulted
  uint64_t kernel_pml4e;  // kReady: the top-level entry mapping the stub, for every program's table
  uint32_t features;      // kReady
  uint32_t reserved0;
  uint64_t ticks;         // every timer tick, counted: the host's sign that the guest lives

  // host -> stub
  uint64_t command_seq;
  uint32_t command;
  uint32_t run_flags;
  uint64_t cr3;
  uint32_t slice_ticks;   // preempt after this many ticks in ring 3; 0: never
  uint32_t want_control;  // preempt at the next tick whatever the slice
  // The host sleeps on the doorbell rather than looking at event_seq: the
  // stub rings it only then. The two sides' store-then-load is not fenced
  // inside QEMU, so a ring can be missed; the host looks again within
  // Machine::kMissedRing.
  uint32_t host_sleeps;
  // The stub halts for the next interrupt instead of looking at
  // command_seq: the host sends the wake-up byte only then.
  uint32_t stub_halts;
  // The stub may spin for the next command: the host says so only while
  // QEMU and the host each have a CPU (platform/contention.hpp); otherwise
  // the stub halts at once and the host's CPU time goes to answering.
  uint32_t may_spin;
  uint32_t rewrite_count;
  uint64_t rewrite[kMaxRewrite];  // physical pages

  // kSwapState.
  ProgramState state_in;
  ProgramState state_out;
};

static_assert(offsetof(HandOff, regs) == 0);
static_assert(offsetof(UserRegisters, rax) == OFFSET_RAX && offsetof(UserRegisters, rbx) == OFFSET_RBX &&
              offsetof(UserRegisters, rcx) == OFFSET_RCX && offsetof(UserRegisters, rdx) == OFFSET_RDX &&
              offsetof(UserRegisters, rsi) == OFFSET_RSI && offsetof(UserRegisters, rdi) == OFFSET_RDI &&
              offsetof(UserRegisters, rbp) == OFFSET_RBP && offsetof(UserRegisters, rsp) == OFFSET_RSP &&
              offsetof(UserRegisters, r8) == OFFSET_R8 && offsetof(UserRegisters, r9) == OFFSET_R9 &&
              offsetof(UserRegisters, r10) == OFFSET_R10 && offsetof(UserRegisters, r11) == OFFSET_R11 &&
              offsetof(UserRegisters, r12) == OFFSET_R12 && offsetof(UserRegisters, r13) == OFFSET_R13 &&
              offsetof(UserRegisters, r14) == OFFSET_R14 && offsetof(UserRegisters, r15) == OFFSET_R15 &&
              offsetof(UserRegisters, rip) == OFFSET_RIP && offsetof(UserRegisters, rflags) == OFFSET_RFLAGS);
static_assert(sizeof(HandOff) <= kGuestPage);
static_assert(HANDOFF_PHYS + 4096 <= GUEST_POOL_START);
static_assert(GUEST_POOL_START <= GUEST_RAM_MAX);

// Page-table entry bits.
inline constexpr uint64_t kPtePresent = 1ull << 0;
inline constexpr uint64_t kPteWrite = 1ull << 1;
inline constexpr uint64_t kPteUser = 1ull << 2;
inline constexpr uint64_t kPteLarge = 1ull << 7;
inline constexpr uint64_t kPteNoExecute = 1ull << 63;
inline constexpr uint64_t kPteAddress = 0x000F'FFFF'FFFF'F000ull;

}  // namespace sim::qemu

#endif
