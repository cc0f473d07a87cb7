// The host's entropy, for what must be unguessable (capability handles).
#pragma once

#include "model/result.hpp"

namespace sim::host {

// Eight bytes from getrandom(2); throws std::system_error when the host
// cannot give them.
u64 random_u64();

}  // namespace sim::host
