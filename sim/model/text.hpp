// Small text helpers shared by the kernel model's messages and traces.
#pragma once

#include <string>

#include "model/result.hpp"

namespace sim {

// "0x1f": lower-case hex with the 0x prefix.
std::string hex(u64 value);

}  // namespace sim
