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

// The platform's fault settings, as each defect's PLATFORM(...) in
// defects.def switches them on; as constructed, the sound platform.
struct PlatformFaults {
  bool stack_unguarded = false;    // no unmapped page below the stack
  bool no_umip = false;            // no user-mode instruction prevention
  bool page_zero_readable = false; // a read of page 0 finds zeros
  bool hlt_skipped = false;        // hlt in ring 3 is stepped over
  bool never_preempts = false;     // a program that never calls keeps the processor
  bool preempt_clobbers = false;   // the timer interrupt returns through the call path
  bool return_clobbers_rbx = false;  // a call returns with the call number in rbx
  bool operator==(const PlatformFaults&) const = default;
};

PlatformFaults platform_faults(const Defects& defects);

// The hooks that carry out the platform's defects among `defects`; none
// when there are none (the sound platform).
std::unique_ptr<PlatformHooks> platform_hooks(const Defects& defects);

}  // namespace sim
