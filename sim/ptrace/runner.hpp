// The ptrace runner in a nutshell.
//
// Each program image runs as a host process traced by the runner. It is
// forked and executed with an empty environment, stopped right after exec,
// given its platform (platform/layout.hpp), kept as the image's template
// and copied for each start (runner/templates.hpp); the copy is resumed
// with PTRACE_SYSEMU:
// every `syscall` it executes stops it before the host kernel sees the call,
// and the host never carries the call out. At such a stop the runner reads
// the call number (orig_rax) and the arguments (rdi, rsi, rdx), hands them to
// the kernel model with the program's memory behind process_vm_readv and
// process_vm_writev, writes the model's answer into rax and resumes the
// program. A call that must wait (`wait` for a running child) simply leaves
// the program stopped until the model can answer.
//
// Faults arrive as signal stops: SIGSEGV with an address is a page fault at
// that address; SIGSEGV from the kernel itself (as `hlt` gives) or SIGBUS is
// a general-protection fault, and so is reaching a planted breakpoint on an
// instruction that user-mode instruction prevention forbids. A fault ends
// the program (unless the platform's hooks take it); it is the program's
// end, not the runner's failure. Any stop
// the runner does not understand is its own failure: it throws RunnerError
// with the registers rather than guess.
//
// The runner and all programs share one CPU (a ptrace round trip across
// CPUs costs several times more), and waitpid on all of them drives the
// loop. waitpid hands back the oldest stopped program first, so the runner
// takes every stop waiting at once and serves each of them once before it
// waits again: every program's calls are served in turn, whatever the
// others do. Time limits are kept by a watchdog child that sleeps until the
// next deadline and exits, waking the same waitpid: no signals, no polling.
// The same watchdog wakes the loop for work the system schedules itself
// (a service's restart), through the wake hook, and for the platform's
// timer, whose interrupt is a SIGSTOP.
//
// An answer the model marks idle (an idle poller's yield) is written but
// the program stays parked: the stops of the others waiting by then are
// served before it is resumed.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <array>
#include <map>
#include <memory>
#include <vector>

#include "platform/layout.hpp"
#include "platform/tracee.hpp"
#include "runner/runner.hpp"

namespace sim {

class PtraceRunner : public Runner {
 public:
  // bin_dir holds the system's images (what spawn starts); children get
  // child_settings.
  PtraceRunner(Kernel& kernel, std::string bin_dir, ProgramSettings child_settings = {});
  ~PtraceRunner() override;

 private:
  struct Tracee {
    Tracee(pid_t host, u64 pid) : host(host), pid(pid), memory(host) {}
    pid_t host;
    u64 pid;
    Platform platform;
    TraceeMemory memory;
    u64 call = 0;  // the number of the call it is stopped in
  };
  struct Stop {
    u64 pid;
    int status;
  };

  void start_image(Process& process, const std::string& path, const ProgramSettings& settings) override;
  void serve_until(SteadyTime now, std::optional<SteadyTime> wake) override;
  void after_run() override;
  std::optional<u64> stack_used(u64 pid) override;
  void discard(u64 pid, bool already_gone) override;
  void resume_with(u64 pid, u64 value) override;
  Memory& memory(u64 pid) override;
  bool interrupt(u64 pid) override;
  void resume_held(u64 pid) override;

  bool take_stop(int flags);
  void on_stop(Tracee& tracee, int status);
  void on_call(Tracee& tracee);
  void on_signal(Tracee& tracee, int signal);
  void answer(Tracee& tracee, u64 value);
  Tracee& tracee(u64 pid);
  void arm_watchdog(SteadyTime wake);
  void cancel_watchdog();

  std::map<u64, std::unique_ptr<Tracee>> tracees_;  // by kernel pid
  std::map<pid_t, Tracee*> by_host_;
  pid_t watchdog_ = 0;
  SteadyTime watchdog_wake_;
  timespec watchdog_at_{};                          // read by the watchdog
  alignas(16) std::array<char, 16384> watchdog_stack_{};  // the watchdog's stack
  std::vector<Stop> stops_;   // taken, not yet served
  std::vector<u64> parked_;   // idle pollers, answered but not yet resumed
};

}  // namespace sim
