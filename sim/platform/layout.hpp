// The loader's platform, set up at the first stop after exec, before the
// program's first instruction runs: its own stack at a fixed place with an
// unmapped guard page below (or, for tests, plenty of mapped pages and no
// guard within reach), page 0 unmapped, breakpoints on the instructions that
// user-mode instruction prevention forbids, and the stack filled with a
// pattern so that its high-water mark can be read at the end.
#pragma once

#include <sys/types.h>
#include <sys/user.h>

#include <cstdint>
#include <vector>

#include "platform/elf_image.hpp"
#include "platform/faults.hpp"
#include "platform/settings.hpp"
#include "platform/x86.hpp"

namespace sim {

// The top of every program's stack: fixed, so that what a program prints
// about its stack is the same on every run.
inline constexpr std::uint64_t kStackTop = 0x7000'0000'0000;
// Mapped below the stack instead of a guard, far beyond any probe's reach.
inline constexpr std::uint64_t kNoGuardPages = 64;
inline constexpr std::uint8_t kStackPattern = 0x5A;

struct Platform {
  std::uint64_t stack_top = 0;
  std::uint64_t stack_low = 0;  // lowest mapped stack byte
  std::uint64_t guard = 0;      // the guard page's address, 0 without one
  // The prevented opcodes guarded: planted int3, and those on pages of
  // data only, left without execute right.
  std::vector<std::uint64_t> breakpoints;
  std::vector<std::uint8_t> replaced;      // the program's byte under each, for fault reports
  std::vector<MovedInstruction> moved;     // instructions displaced to the runner's page
};

// Sets the platform up in the process stopped after exec and leaves it ready
// to resume at its entry. Throws RunnerError when the host refuses.
Platform prepare_platform(pid_t pid, const ElfImage& image, const ProgramSettings& settings);

// Runs one host system call inside the process stopped at set-up:
// `syscall` is planted at `site` (an executable address), single-stepped
// with the registers of `saved` but for the call's, and the original bytes
// restored. Answers rax; the registers are left as the call left them.
std::uint64_t host_syscall(pid_t pid, const user_regs_struct& saved, std::uint64_t site, std::uint64_t number,
                           std::uint64_t a0, std::uint64_t a1, std::uint64_t a2, std::uint64_t a3 = 0,
                           std::uint64_t a4 = 0, std::uint64_t a5 = 0);

// Bytes of stack the program has used: from the top down to the lowest byte
// that no longer holds the pattern. 0 when the stack cannot be read.
std::uint64_t stack_high_water(pid_t pid, const Platform& platform);

}  // namespace sim
