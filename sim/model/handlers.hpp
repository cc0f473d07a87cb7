// The call handlers, one per call, grouped by family in <family>_calls.cpp.
#pragma once

#include "model/kernel.hpp"

namespace sim {

// call_write, call_exit, ...: one per line of calls.def, defined in the
// family's <family>_calls.cpp.
#define CALL(number, name, kind, a0, a1, a2) Answer call_##name(CallContext& c);
#include "calls.def"
#undef CALL

// A number no call has: ERR_NO_CALL.
Answer no_call(CallContext& c);

}  // namespace sim
