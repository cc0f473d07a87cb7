// Results the kernel answers: one unsigned 64-bit value; the top sixteen
// values are error codes.
#pragma once

#include <cstdint>

namespace sim {

using u64 = std::uint64_t;

inline constexpr u64 ERR_NOT_FOUND = ~u64{3};  // -4: no such file
inline constexpr u64 ERR_TIMED_OUT = ~u64{4};  // -5: nothing now; yield and retry
inline constexpr u64 ERR_INVALID = ~u64{5};    // -6: malformed argument
inline constexpr u64 ERR_DENIED = ~u64{7};     // -8: the caller lacks the right
inline constexpr u64 ERR_FAULT = ~u64{13};     // -14: an address the program cannot use
inline constexpr u64 ERR_NO_CALL = ~u64{0};    // -1: unassigned call number
inline constexpr u64 ERR_UNSUPPORTED = ~u64{1};  // -2: assigned, but its family is not wired in
inline constexpr u64 ERR_NO_EXIT_STATUS = ~u64{8};  // -9: wait: the child ended without exit (fault, killed)
inline constexpr u64 ERR_IO = ~u64{9};  // -10: the host failed underneath the store

inline constexpr bool is_error(u64 result) { return result >= ~u64{15}; }

}  // namespace sim
