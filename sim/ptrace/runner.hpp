// The runner in a nutshell.
//
// Each program image runs as a host process traced by the runner. It is
// forked and executed with an empty environment, stopped right after exec,
// given its platform (platform.hpp), and then resumed with PTRACE_SYSEMU:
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
// the program; it is the program's end, not the runner's failure. Any stop
// the runner does not understand is its own failure: it throws RunnerError
// with the registers rather than guess.
//
// The runner and all programs share one CPU (a ptrace round trip across
// CPUs costs several times more), and one waitpid on all of them drives the
// loop. Time limits are kept by a watchdog child that sleeps until the next
// deadline and exits, waking the same waitpid: no signals, no polling.
// The same watchdog wakes the loop for work the system schedules itself
// (a service's restart), through the wake hook.
//
// A program that yields right after a message receive found nothing is an
// idle poller: its yield is answered but the program is parked, and stops of
// other programs already waiting are handled before it is resumed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/kernel.hpp"
#include "model/manifest.hpp"
#include "ptrace/platform.hpp"
#include "ptrace/tracee.hpp"

namespace sim {

using SteadyTime = std::chrono::steady_clock::time_point;

// What the runner measured of one process.
struct ProgramStats {
  u64 pid = 0;
  std::string name;
  u64 calls = 0;
  u64 stack_high_water = 0;  // bytes
  double run_seconds = 0;
};

class Runner : public Launcher {
 public:
  // bin_dir holds the system's images (what spawn starts); children get
  // child_settings.
  Runner(Kernel& kernel, std::string bin_dir, ProgramSettings child_settings = {});
  ~Runner() override;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the image at path as the admitted process. When it cannot start
  // (image refused, the host refusing a mapping, a fork or exec failing),
  // the process ends at once as not started, with the reason, and the
  // answer is false; the run goes on.
  bool start(Process& process, const std::string& path, const ProgramSettings& settings);

  // Launcher: starts /bin/<program> for spawn (false: it ended not started).
  bool launch(Process& process, const std::string& program) override;

  // Drives the programs until none is left, `done` holds (asked after each
  // change of console or ends), or `until` passes.
  void run(const std::function<bool()>& done = {}, std::optional<SteadyTime> until = {});

  // Asked at every turn of run(): starts whatever is due now and answers
  // when to be asked again (nothing: not before the next stop). While it
  // answers a time, run() goes on even with no program left.
  using WakeHook = std::function<std::optional<SteadyTime>(SteadyTime now)>;
  void set_wake_hook(WakeHook hook) { wake_hook_ = std::move(hook); }

  // Ends every program still running as "still running".
  void stop_all();

  bool idle() const { return tracees_.empty(); }
  const std::map<u64, ProgramStats>& stats() const { return stats_; }

  // The host path of /bin/<program>.
  std::string image_path(const std::string& program) const { return bin_dir_ + "/" + program; }

 private:
  struct Tracee {
    pid_t host = 0;
    u64 pid = 0;
    Platform platform;
    SteadyTime started;
    SteadyTime deadline;
  };

  void on_stop(Tracee& tracee, int status);
  void on_call(Tracee& tracee);
  void on_signal(Tracee& tracee, int signal);
  void finish(Tracee& tracee, End end, bool already_gone = false);
  void wake_blocked();
  void take_stop(pid_t host, int status);
  void resume_parked();
  void expire(SteadyTime now);
  std::optional<SteadyTime> next_deadline(std::optional<SteadyTime> until) const;
  void arm_watchdog(SteadyTime wake);
  void cancel_watchdog();

  Kernel& kernel_;
  std::string bin_dir_;
  ProgramSettings child_settings_;
  std::map<u64, std::unique_ptr<Tracee>> tracees_;  // by kernel pid
  std::map<pid_t, Tracee*> by_host_;
  std::map<u64, ProgramStats> stats_;
  pid_t watchdog_ = 0;
  SteadyTime watchdog_wake_;
  WakeHook wake_hook_;
  std::vector<u64> parked_;  // idle pollers, answered but not yet resumed
};

// Pins the calling process (and every child it starts later) to the CPU it
// is running on now.
void pin_to_one_cpu();

}  // namespace sim
