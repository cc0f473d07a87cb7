// The kernel call table as the stand-in kernel sees it: number, name and
// argument shapes, generated from the list basalt is built from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace sim {

// Call numbers by name, from the shared list: Call::fs_read == 13.
enum class Call : std::uint64_t {
#define CALL(number, name, a0, a1, a2) name = number,
#include "calls.def"
#undef CALL
};

enum class Shape { none, value, in_addr, out_addr, len, entries, desc_in, desc_out, addr4_out };

struct CallInfo {
  std::uint64_t number;
  std::string_view name;
  std::array<Shape, 3> args;
};

// The entry for a call number, or nothing for an unassigned number.
std::optional<CallInfo> call_info(std::uint64_t number);

// Every assigned call, in number order.
std::span<const CallInfo> all_calls();

}  // namespace sim
