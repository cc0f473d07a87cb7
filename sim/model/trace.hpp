// The trace of a call: its name and decoded arguments (text and records
// read from the caller's memory, by the shapes of calls.def), then its
// result and the bytes it stored.
#pragma once

#include <string>

#include "model/memory.hpp"
#include "model/shapes.hpp"

namespace sim {

// "write(1, \"FLUTTER-START\\n\", 14)"; an unassigned number shows as
// "call_41(...)". Memory is read before the call is carried out.
std::string describe_call(u64 number, const Args& args, Memory& memory);

// " = 14", " = ERR_DENIED", " = 12 -> \"velmora 0.8\\n\"": the result and,
// for a successful call that fills a buffer, the bytes it now holds.
std::string describe_result(u64 number, const Args& args, u64 result, Memory& memory);

// Bytes as a quoted C-style string, cut after `limit` bytes with "...".
std::string quoted(std::span<const std::uint8_t> bytes, std::size_t limit = 64);

std::string describe_value(u64 value);

}  // namespace sim
