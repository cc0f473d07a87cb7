// How a host fault signal reads as a velmora end, the same for every
// backend: what the signal, its code and address (and where the program
// stood) say the processor would have raised.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "model/process.hpp"

namespace sim {

struct FaultReport {
  int signal = 0;
  int code = 0;               // si_code
  std::uint64_t address = 0;  // si_addr, or si_call_addr of SIGSYS
  std::uint64_t rip = 0;      // where the program stood when it was signalled
};

// The end, or nothing for a signal that is no fault of the program's.
// breakpoints are the planted int3 of instruction prevention.
std::optional<End> fault_end(const FaultReport& fault, const std::vector<std::uint64_t>& breakpoints);

}  // namespace sim
