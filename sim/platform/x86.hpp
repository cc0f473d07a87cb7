// Facts of the x86-64 machine the platform code shares: the page size,
// the breakpoint opcode and the longest instruction.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

inline constexpr std::uint64_t kPage = 4096;
inline constexpr std::uint8_t kInt3 = 0xCC;
inline constexpr std::size_t kLongestInstruction = 15;

}  // namespace sim
