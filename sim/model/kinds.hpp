// Capability kinds, from the shared list kinds.def: mask bit k of spawn_caps
// grants kind k; every other number is no kind.
#pragma once

#include <optional>
#include <string_view>

#include "model/result.hpp"

namespace sim {

enum class Kind : std::uint8_t {
#define KIND(number, name, governs) name = number,
#include "kinds.def"
#undef KIND
};

inline constexpr u64 kKinds = 0
#define KIND(number, name, governs) +1
#include "kinds.def"
#undef KIND
    ;

// The kind a number names, or nothing for a number that is no kind.
constexpr std::optional<Kind> kind_of(u64 number) {
  if (number >= kKinds) return std::nullopt;
  return static_cast<Kind>(number);
}

constexpr u64 kind_bit(Kind kind) { return u64{1} << static_cast<unsigned>(kind); }

// "file_read", "network", ...: the kind's name in kinds.def.
std::string_view kind_name(Kind kind);

}  // namespace sim
