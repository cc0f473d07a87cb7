// What the argument shapes of calls.def say about a concrete call: where
// the bytes it reads are, and where the bytes it fills go.
#pragma once

#include <array>
#include <optional>

#include "model/calls.hpp"
#include "model/memory.hpp"

namespace sim {

using Args = std::array<u64, 3>;

// A buffer a call fills: address and capacity in bytes.
struct OutBuffer {
  u64 address = 0;
  u64 capacity = 0;
};

// The buffer the call fills (out_addr with its len or entries, desc_out
// through its record, addr4_out), or nothing when the call fills none or its
// record cannot be read. A capacity in entries counts 8 bytes per entry,
// saturating.
std::optional<OutBuffer> out_buffer(const CallInfo& info, const Args& args, Memory& memory);

// Whether a call has any buffer to fill.
bool fills_buffer(const CallInfo& info);

}  // namespace sim
