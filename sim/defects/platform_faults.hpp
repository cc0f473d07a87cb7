// The platform's defects, carried out by the runner where the fault would
// live in a real kernel: the loader's settings (guard page, instruction
// prevention), the fault handlers (page 0, hlt), the return from a call
// (callee-saved registers) and the timer interrupt (preemption that changes
// a register, or no preemption at all).
//
// The timer is a SIGSTOP sent to every program each slice; its stop is the
// interrupt. Under no_preemption a program interrupted twice without a call
// in between keeps the processor: every other program is held at its next
// stop until that one makes a call or ends.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "defects/defects.hpp"
#include "judge/manifest.hpp"

namespace sim {

class PlatformFaults {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kSlice{2};

  // The settings a program is loaded with.
  static ProgramSettings settings(const Defects& defects, ProgramSettings settings);

  void started(pid_t host);
  // The program ended: the programs to resume (those it held).
  std::vector<pid_t> ended(pid_t host);
  // A call stop: the programs to resume (those the caller held).
  std::vector<pid_t> calling(pid_t host);
  // After the call's result is set.
  void returned(const Defects& defects, pid_t host);
  // A signal stop the faulty platform takes itself: true to resume the
  // program, false to hold it; nothing when the stop is the runner's.
  std::optional<bool> on_signal(const Defects& defects, pid_t host, int signal, const siginfo_t& info);
  // Sends the timer's interrupts when due; when to be woken for the next.
  std::optional<Time> tick(const Defects& defects, Time now);

 private:
  std::vector<pid_t> release();

  std::map<pid_t, bool> quiet_;      // every live program: interrupted since its last call
  std::set<pid_t> interrupted_;      // sent a SIGSTOP not yet seen
  std::set<pid_t> held_;
  std::optional<pid_t> holder_;      // the program keeping the processor
  Time next_tick_{};
};

}  // namespace sim
