// The kernel call table as the stand-in kernel sees it: number, name, the
// capability kind it needs and argument shapes, generated from the list
// basalt is built from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "model/kinds.hpp"

namespace sim {

// Call numbers by name, from the shared list: Call::fs_read == 13.
enum class Call : std::uint64_t {
#define CALL(number, name, kind, a0, a1, a2) name = number,
#include "calls.def"
#undef CALL
};

enum class Shape { none, value, in_addr, out_addr, len, entries, desc_in, desc_out, addr4_out };

// The kind column of calls.def as values: needs::none, needs::file_read, ...
namespace needs {
inline constexpr std::optional<Kind> none = std::nullopt;
#define KIND(number, name, governs) inline constexpr std::optional<Kind> name = Kind::name;
#include "kinds.def"
#undef KIND
}  // namespace needs

struct CallInfo {
  std::uint64_t number;
  std::string_view name;
  std::optional<Kind> needs;  // the kind the caller must be able to use; nothing for none
  std::array<Shape, 3> args;
};

// Every assigned call, in number order.
inline constexpr CallInfo kCallTable[] = {
#define CALL(number, name, kind, a0, a1, a2) {number, #name, needs::kind, {Shape::a0, Shape::a1, Shape::a2}},
#include "calls.def"
#undef CALL
};

// The entry for a call number, or nothing for an unassigned number.
std::optional<CallInfo> call_info(std::uint64_t number);

// Every assigned call, in number order.
std::span<const CallInfo> all_calls();

}  // namespace sim
