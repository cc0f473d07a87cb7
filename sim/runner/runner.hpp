// A runner runs program images as host processes and stands between them
// and the host: every system call a program makes reaches the kernel model
// instead of the host, and the model's answer comes back in rax. A runner
// moves registers and memory only; what a call means is the model's
// business (an answer it marks idle is the one thing the runner acts on:
// the caller is resumed only after the others have had their turn).
//
// The backends share this interface (backends/backends.hpp makes them):
//   ptrace  every call is a ptrace stop (ptrace/runner.hpp);
//   trap    every call is trapped inside the program by a seccomp filter
//           and handed over through a shared page (trap/runner.hpp).
// All report faults, time limits and ends alike.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "defects/defects.hpp"
#include "model/kernel.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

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
  ~Runner() override = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the image at path as the admitted process. When it cannot start
  // (image refused, the host refusing a mapping, a fork or exec failing),
  // the process ends at once as not started, with the reason, and the
  // answer is false; the run goes on.
  bool start(Process& process, const std::string& path, const ProgramSettings& settings);

  // Launcher: starts /bin/<program> for spawn, with the child settings
  // (false: it ended not started).
  bool launch(Process& process, const std::string& program) override;

  // Drives the programs until none is left, `done` holds (asked after each
  // change of console or ends), or `until` passes.
  void run(const std::function<bool()>& done = {}, std::optional<SteadyTime> until = {});

  // Asked at every turn of run(): starts whatever is due now and answers
  // when to be asked again (nothing: not before the next call or end).
  // While it answers a time, run() goes on even with no program left.
  using WakeHook = std::function<std::optional<SteadyTime>(SteadyTime now)>;
  void set_wake_hook(WakeHook hook) { wake_hook_ = std::move(hook); }

  // Ends every program still running as "still running".
  virtual void stop_all() = 0;

  bool idle() const { return deadlines_.empty(); }
  const std::map<u64, ProgramStats>& stats() const { return stats_; }

  // The host path of /bin/<program>.
  std::string image_path(const std::string& program) const { return bin_dir_ + "/" + program; }

 protected:
  Runner(Kernel& kernel, std::string bin_dir, ProgramSettings child_settings, const Defects& defects);

  // The backend's start: throws ImageError when the image is refused,
  // RunnerError when the host refuses.
  virtual void start_image(Process& process, const std::string& path, const ProgramSettings& settings) = 0;

  // What to do with a caller once the model has seen its call.
  struct Outcome {
    enum class Kind {
      resume,  // with value in rax
      park,    // with value in rax, once the others have had their turn
      wait,    // not yet: the call blocks until Kernel::retry answers it
      ended,   // the call ended the caller (exit)
    };
    Kind kind = Kind::resume;
    u64 value = 0;
  };
  Outcome answer_call(u64 pid, u64 number, const Args& args, Memory& memory);

  // Book-keeping at a start and an end; the backend starts and ends the
  // host process itself.
  void started(const Process& process, const ProgramSettings& settings);
  void ended(u64 pid, End end, std::optional<u64> stack_high_water);

  // One turn of run(), after the wake hook: whether any program runs; ends
  // those whose time limit has passed (and whatever else ended unseen),
  // answering whether any ended; then serves the programs until something
  // happens or `wake` (the earliest deadline, `until` or the hook's wake)
  // comes. After the last turn, after_run.
  virtual bool running() const = 0;
  virtual bool end_due(SteadyTime now) = 0;
  virtual void serve_until(SteadyTime now, std::optional<SteadyTime> wake) = 0;
  virtual void after_run() {}

  // The programs whose time limit has passed, and the earliest of the
  // deadlines and `until`.
  std::vector<u64> due(SteadyTime now) const;
  std::optional<SteadyTime> next_deadline(std::optional<SteadyTime> until) const;

  Kernel& kernel_;
  std::string bin_dir_;
  ProgramSettings child_settings_;
  Defects defects_;  // the platform's share is the backend's to carry out
  std::map<u64, ProgramStats> stats_;
  WakeHook wake_hook_;

 private:
  struct Timing {
    SteadyTime started;
    SteadyTime deadline;
  };
  std::map<u64, Timing> deadlines_;  // by kernel pid, while running
};

// Pins the calling process (and every child it starts later) to the CPU it
// is running on now; unpin_cpu gives back the CPUs it had before.
void pin_to_one_cpu();
void unpin_cpu();

}  // namespace sim
