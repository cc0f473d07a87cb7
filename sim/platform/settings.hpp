// The platform a program is started on: what every runner backend sets up
// before the program's first instruction. The boot manifest reads these per
// program; the runner alone gives them meaning.
#pragma once

#include <cstdint>

namespace sim {

struct ProgramSettings {
  std::uint64_t stack_pages = 16;
  bool guard = true;   // an unmapped page right below the stack
  bool umip = true;    // SGDT, SIDT, SLDT, STR, SMSW raise a general-protection fault
  double time_limit_seconds = 10;
  std::uint64_t address_space_bytes = std::uint64_t{256} << 20;  // the host address-space limit of its process
};

// The most a time limit may be: far below what the deadline arithmetic can
// hold.
inline constexpr double kMaxTimeLimitSeconds = 86400;

}  // namespace sim
