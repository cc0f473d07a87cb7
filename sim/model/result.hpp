// Results the kernel answers: one unsigned 64-bit value; the top sixteen
// values are error codes, named in the shared list errors.def.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace sim {

using u64 = std::uint64_t;

// ERR_NOT_FOUND, ERR_DENIED, ...: one constant per line of errors.def.
#define ERROR_CODE(name, value, meaning) inline constexpr u64 name = static_cast<u64>(value);
#include "errors.def"
#undef ERROR_CODE

inline constexpr u64 kErrorBandStart = ~u64{15};  // -16

inline constexpr bool is_error(u64 result) { return result >= kErrorBandStart; }

struct ErrorInfo {
  u64 code;
  std::string_view name;     // "ERR_DENIED"
  std::string_view meaning;  // "the caller lacks the right"
};

// Every error code of errors.def, in the list's order.
std::span<const ErrorInfo> all_errors();

// The name of an error code ("ERR_IO"), or nothing for a value that is none.
std::optional<std::string_view> error_name(u64 result);
// The code of an error name, or nothing for a name that is none.
std::optional<u64> error_by_name(std::string_view name);
// What an error code says, or nothing for a value that is none.
std::optional<std::string_view> error_meaning(u64 result);

}  // namespace sim
