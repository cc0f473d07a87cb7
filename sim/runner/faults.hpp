// How a host fault signal reads as a velmora end, the same for every
// backend: what the signal, its code and address (and where the program
// stood) say the processor would have raised.
#pragma once

#include <cstdint>
#include <vector>

#include "model/process.hpp"

namespace sim {

struct FaultReport {
  int signal = 0;
  int code = 0;               // si_code
  std::uint64_t address = 0;  // si_addr, or si_call_addr of SIGSYS
  std::uint64_t rip = 0;      // where the program stood when it was signalled
};

// The end the signal gives the program: a fault, or for a signal from the
// host (SIGTERM, SIGXCPU, ...) an end as killed that names it, which ends
// that program only. breakpoints are the planted int3 of instruction
// prevention.
End fault_end(const FaultReport& fault, const std::vector<std::uint64_t>& breakpoints);

// The end of a program the host ended from outside (an external SIGKILL,
// say), from its wait status.
End ended_by_host(int wait_status);

}  // namespace sim
