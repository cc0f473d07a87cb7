// What the kernel tells an observer of its calls: each call as it begins
// (the caller's memory still as it passed it), each step towards its result
// (the memory as the call left it) and each end of a process. The trace and
// the call statistics are built on it outside the model (sim/trace,
// sim/system); the kernel itself formats nothing.
#pragma once

#include "model/memory.hpp"
#include "model/process.hpp"
#include "model/shapes.hpp"

namespace sim {

class CallObserver {
 public:
  enum class Step {
    answered,  // the result is known
    injected,  // a scenario row gave the result
    blocks,    // the caller waits; a woken step follows
    woken,     // the blocked call has its result now
    ended,     // the call ended its caller (exit)
  };
  virtual ~CallObserver() = default;
  // Before the call is carried out; a woken step has no begin of its own.
  virtual void begin(const Process& process, u64 number, const Args& args, Memory& memory) = 0;
  // A step of the call; result is meaningful for answered, injected and
  // woken.
  virtual void step(const Process& process, u64 number, const Args& args, Step step, u64 result,
                    Memory& memory) = 0;
  // The process has ended; an end by its own call follows that call's
  // ended step.
  virtual void ended(const Process& process) = 0;
};

}  // namespace sim
