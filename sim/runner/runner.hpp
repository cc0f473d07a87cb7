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
// All report faults, time limits and ends alike. The run loop and its
// book-keeping are this class's: time limits, ends, calls blocked until
// another program ends, the platform's hooks (platform/hooks.hpp), the
// timer and who holds the processor. A backend does only what is its own:
// start a program, serve its stops, answer a call and resume it, deliver an
// interrupt, kill and collect it, read its stack.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/kernel.hpp"
#include "platform/errors.hpp"
#include "platform/hooks.hpp"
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

class Runner;

// Makes the runner of a run. Whoever chose the backend (the command line,
// a test) hands one down (backends/backends.hpp makes them by name), so
// that nothing that runs programs names a backend itself.
struct RunnerFactory {
  std::string name;  // the backend's name, as --backend takes it
  std::function<std::unique_ptr<Runner>(Kernel& kernel, std::string bin_dir, ProgramSettings child_settings)> make;
  explicit operator bool() const { return static_cast<bool>(make); }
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

  // The platform's hooks (platform/hooks.hpp), before the first start;
  // none: the sound platform. Throws RunnerError where the backend cannot
  // carry them out.
  virtual void set_platform(std::unique_ptr<PlatformHooks> hooks);

  // Ends every program still running as "still running".
  void stop_all();

  bool idle() const { return running_.empty(); }
  const std::map<u64, ProgramStats>& stats() const { return stats_; }

  // The host path of /bin/<program>.
  std::string image_path(const std::string& program) const { return bin_dir_ + "/" + program; }

 protected:
  Runner(Kernel& kernel, std::string bin_dir, ProgramSettings child_settings);

  // ---- What each backend does itself.

  // Starts the program and calls started() once it runs. Throws ImageError
  // when the image is refused, RunnerError when the host refuses.
  virtual void start_image(Process& process, const std::string& path, const ProgramSettings& settings) = 0;
  // Serves the programs until something happens or `wake` comes.
  virtual void serve_until(SteadyTime now, std::optional<SteadyTime> wake) = 0;
  // Looks for ends no stop reports, at every turn (finishing each).
  virtual void look_for_ends(SteadyTime /*now*/) {}
  // After the last turn of run().
  virtual void after_run() {}
  // The bytes of stack the program used; nothing when unreadable.
  virtual std::optional<u64> stack_used(u64 pid) = 0;
  // Kills and collects the program, unless the host already has, and
  // forgets it.
  virtual void discard(u64 pid, bool already_gone) = 0;
  // Answers the call the program is stopped in with value and resumes it.
  virtual void resume_with(u64 pid, u64 value) = 0;
  // The program's memory, for the kernel model.
  virtual Memory& memory(u64 pid) = 0;
  // Delivers the timer's interrupt to a running program, which reports it
  // as its next stop (interrupt_seen); false when it could not be sent.
  virtual bool interrupt(u64 pid) = 0;
  // Resumes a program held at its interrupt.
  virtual void resume_held(u64 pid) = 0;

  // ---- What the backends call.

  // Book-keeping once a program runs.
  void started(const Process& process, const ProgramSettings& settings);

  // What to do with a caller once the model has seen its call.
  struct Outcome {
    enum class Kind {
      resume,  // with value in rax
      park,    // with value in rax, once the others have had their turn
      wait,    // not yet: the call blocks until the runner resumes it (resume_with)
      ended,   // the call ended the caller (exit); it is finished
    };
    Kind kind = Kind::resume;
    u64 value = 0;
  };
  Outcome answer_call(u64 pid, u64 number, const Args& args, Memory& memory);

  // Ends the program: records its end and stack, discards it, and answers
  // the calls its end unblocks.
  void finish(u64 pid, End end, bool already_gone = false);

  // The platform's points (platform/hooks.hpp), in backend-neutral terms.
  bool hooked() const { return hooks_ != nullptr; }
  bool hooks_at_return() const { return at_return_; }
  bool timer_on() const { return slice_.has_value(); }
  void returning(u64 pid, u64 number, Registers& regs);
  // True when the platform took the fault: the program resumes with regs.
  bool take_fault(u64 pid, const End& fault, Registers& regs, Memory& memory);
  // Whether the runner sent the program an interrupt it has not yet seen
  // (forgotten once asked): a stop that answers false is no interrupt.
  bool interrupt_seen(u64 pid);
  // The interrupt the program stopped at: true to resume it with regs,
  // false to hold it until resume_held.
  bool interrupted(u64 pid, Registers& regs);

  // The programs whose time limit has passed, and the earliest of the
  // deadlines and `until`.
  std::vector<u64> due(SteadyTime now) const;
  std::optional<SteadyTime> next_deadline(std::optional<SteadyTime> until) const;

  Kernel& kernel_;
  std::string bin_dir_;
  ProgramSettings child_settings_;
  std::map<u64, ProgramStats> stats_;
  WakeHook wake_hook_;

 private:
  void wake_blocked();
  void expire(SteadyTime now);
  // Sends the timer's interrupts when due; when it next fires.
  std::optional<SteadyTime> tick(SteadyTime now);
  void release_processor();

  struct Timing {
    SteadyTime started;
    SteadyTime deadline;
  };
  std::map<u64, Timing> running_;  // by kernel pid, while running

  std::unique_ptr<PlatformHooks> hooks_;
  bool at_return_ = false;
  std::optional<std::chrono::steady_clock::duration> slice_;
  SteadyTime next_tick_{};
  // The processor as the timer shares it.
  std::set<u64> interrupting_;  // sent an interrupt not yet seen
  std::set<u64> held_;          // held at an interrupt while another keeps the processor
  std::optional<u64> holder_;   // keeps the processor: nothing interrupts it
};

// Pins the calling process (and every child it starts later) to the CPU it
// is running on now; unpin_cpu gives back the CPUs it had before.
void pin_to_one_cpu();
void unpin_cpu();

}  // namespace sim
