// The platform's defects, carried out through the platform's hooks
// (platform/hooks.hpp), which every backend calls at the same points: the
// loader's settings (guard page, instruction prevention), the fault
// handlers (page 0, hlt), the return from a call (callee-saved registers)
// and the timer interrupt (preemption that changes a register, or no
// preemption at all: a program interrupted twice without a call in between
// keeps the processor).
#pragma once

#include <memory>

#include "defects/defects.hpp"
#include "platform/hooks.hpp"

namespace sim {

// The hooks that carry out the platform's defects among `defects`; none
// when there are none (the sound platform).
std::unique_ptr<PlatformHooks> platform_hooks(const Defects& defects);

}  // namespace sim
