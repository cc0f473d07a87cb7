// The platform's points: the places where a real kernel's loader, fault
// handlers, call return and timer interrupt act on a program. Every backend
// calls them at the same places, in its own way of reaching a program:
//   settings      before a program is loaded
//   started       once it runs; ended once it has ended
//   calling       a call arrives, before the kernel model sees it
//   returned      a call's answer is about to reach the program
//   fault         a fault the program raised, before it ends the program
//   interrupted   the timer's interrupt reached the program
// A sound platform has no hooks: a runner without them reads no registers
// and runs no timer. The hooks decide what the platform does to one
// program; who holds the processor and who waits for it is the runner's.
#pragma once

#include <chrono>
#include <optional>

#include "model/memory.hpp"
#include "model/process.hpp"
#include "platform/faults.hpp"
#include "platform/settings.hpp"

namespace sim {

// A program's general registers at a hook point, as every backend reads
// and writes them.
using Registers = FaultRegisters;

class PlatformHooks {
 public:
  virtual ~PlatformHooks() = default;

  // The settings a program is loaded with.
  virtual ProgramSettings settings(ProgramSettings settings) const { return settings; }
  // Whether returned() is to be called: reading and writing a program's
  // registers at every call's return costs a backend a round trip each.
  virtual bool at_return() const { return false; }
  // The timer's period; nothing: no timer interrupts the programs.
  virtual std::optional<std::chrono::nanoseconds> timer() const { return std::nullopt; }

  virtual void started(u64 /*pid*/) {}
  virtual void ended(u64 /*pid*/) {}
  virtual void calling(u64 /*pid*/) {}
  // The registers as the call's return leaves them (its result in rax), to
  // change; number is the call's.
  virtual void returned(u64 /*pid*/, u64 /*number*/, Registers& /*regs*/) {}
  // A fault as fault_end reads it, the registers at the faulting
  // instruction and the program's memory (its code among it). True when
  // the platform took the fault itself: the program goes on with regs.
  virtual bool fault(u64 /*pid*/, const End& /*fault*/, Registers& /*regs*/, Memory& /*memory*/) { return false; }
  // The registers at the interrupt, to change.
  virtual void interrupted(u64 /*pid*/, Registers& /*regs*/) {}
  // Asked at an interrupt while no program keeps the processor: whether
  // this one keeps it from now on. The runner then holds every other
  // program at its next interrupt until this one makes a call or ends.
  virtual bool keeps_processor(u64 /*pid*/) { return false; }
};

}  // namespace sim
