// User-mode instruction prevention as the runner provides it. This host
// lets ring 3 read the descriptor-table registers (it emulates SGDT, SIDT
// and SMSW and may run SLDT and STR), so the runner finds those instructions
// in the image's code and plants a breakpoint on each; reaching one ends the
// program with a general-protection fault, as the processor would.
#pragma once

#include <cstdint>
#include <vector>

#include "ptrace/elf_image.hpp"

namespace sim {

// Addresses of every SGDT, SIDT, SLDT, STR and SMSW in the image's code, by
// a linear sweep of the executable segments (undecodable bytes are
// skipped). Velmora images keep their constants out of the code segment, so
// the sweep sees instructions only and never plants into data.
std::vector<std::uint64_t> find_prevented_instructions(const ElfImage& image);

}  // namespace sim
