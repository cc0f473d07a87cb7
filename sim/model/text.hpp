// Small text helpers shared by the kernel model's messages, the trace and
// the verdicts.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "model/result.hpp"

namespace sim {

// "0x1f": lower-case hex with the 0x prefix.
std::string hex(u64 value);

// Bytes as a quoted C-style string, cut after `limit` bytes with "...":
// \n \r \t \" \\ by name, other bytes outside printable ASCII as \xNN.
std::string quoted(std::span<const std::uint8_t> bytes, std::size_t limit = 64);

}  // namespace sim
