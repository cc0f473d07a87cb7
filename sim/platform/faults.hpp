// How a host fault signal reads as a velmora end, the same for every
// backend: what the signal, its code and address (and where the program
// stood) say the processor would have raised.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "model/process.hpp"

namespace sim {

// The registers as the processor left them at the fault.
struct FaultRegisters {
  std::uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0, rbp = 0, rsp = 0;
  std::uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
  std::uint64_t rip = 0, rflags = 0;
};

struct FaultReport {
  int signal = 0;
  int code = 0;               // si_code
  std::uint64_t address = 0;  // si_addr, or si_call_addr of SIGSYS
  std::uint64_t rip = 0;      // where the program stood when it was signalled
  // For the report (fault_report.hpp) only: the registers, and the page
  // fault's error code where the host hands it over.
  std::optional<FaultRegisters> registers = std::nullopt;
  std::optional<std::uint64_t> error_code = std::nullopt;
};

// An instruction the runner displaced (user-mode instruction prevention):
// its own place, size and bytes (with a few after it, as the program has
// them), and the instruction on the runner's page that does its work (0
// for none).
struct MovedInstruction {
  std::uint64_t address = 0, size = 0;
  std::vector<std::uint8_t> bytes;
  std::uint64_t standing_in = 0;
};

// The end the signal gives the program: a fault, or for a signal from the
// host (SIGTERM, SIGXCPU, ...) an end as killed that names it, which ends
// that program only. breakpoints are the prevented instructions' addresses
// that prevention guards: the planted int3, and those on pages it left
// without execute right.
End fault_end(const FaultReport& fault, const std::vector<std::uint64_t>& breakpoints);

// The end of a program the host ended or stopped from outside (an
// external SIGKILL or SIGSTOP, say), from its wait status.
End ended_by_host(int wait_status);

}  // namespace sim
