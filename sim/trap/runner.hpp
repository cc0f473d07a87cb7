// The trap runner in a nutshell.
//
// Each program image starts as under the ptrace runner (a copy of the
// image's template, runner/templates.hpp: forked, executed with an empty
// environment, stopped after exec, given its platform and the trap pieces
// every process shares), then gets the pieces of its own (install.hpp) and
// is let go: ptrace detaches before the program's first instruction. From then on every
// system call the program makes raises SIGSYS inside it, and the handler
// hands the call over through the program's hand-off page, shared with
// the runner. The runner reads the call from there, answers it through the
// kernel model with the program's memory behind process_vm_readv and
// process_vm_writev, and writes the answer back; a call that must wait
// simply stays unanswered. Faults are reported by the handler through the
// same page and read exactly as the ptrace runner reads them; the runner
// then ends the program.
//
// The runner and the programs may run on different CPUs. The runner looks
// at every hand-off page in turn; with nothing to do it keeps looking for a
// short while (kSpinMin to kSpinMax), then sleeps on one epoll set: each program's
// doorbell (rung by the handler only when the runner has said it sleeps)
// and each program's pidfd (an end from outside), with the next deadline
// or wake-hook time as the timeout, and never longer than kSleepMax, since
// the flag the handler reads lies in a page the program can write. A
// handler waiting for its answer spins as briefly, then sleeps on a futex
// of its page.
//
// Spinning pays only while the runner and its programs each have a CPU
// (platform/contention.hpp): every kLookEvery, even while busy, the runner
// samples the host's runnable tasks and which of them are its own (as the
// host says, not the page: a program just woken still reads as asleep
// there), and while they would not all find a CPU (in two samples running,
// so that a task passing by does not count) it neither spins nor lets the
// handlers spin (the page's may_spin), so
// that every hand-off is a sleep and a wake-up, as under ptrace. The same
// look catches ends and stops from outside and empties the doorbells, so
// that the hand-off itself needs no more than the one wait.
//
// An answer the model marks idle (an idle poller's yield) is held back until
// the runner has looked at every other program's page once.
//
// The platform's hooks reach a program through the signal frame its
// handler runs on: the registers a call returns with, a fault the platform
// takes itself (answered kTaken) and the timer's interrupt (a signal the
// handler reports like a fault and returns from once answered) are read
// and written there, in the program's own memory.
#pragma once

#include <sched.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "platform/faults.hpp"
#include "platform/layout.hpp"
#include "platform/tracee.hpp"
#include "runner/runner.hpp"
#include "platform/contention.hpp"
#include "trap/handler.hpp"

namespace sim {

class TrapRunner : public Runner {
 public:
  TrapRunner(Kernel& kernel, std::string bin_dir, ProgramSettings child_settings = {});
  ~TrapRunner() override;

  // How long the runner keeps looking at the pages before it sleeps: a
  // budget between these, doubled when a request came while looking and
  // halved when none did, so that a program computing between its calls
  // does not keep the runner spinning. The least is above the time a
  // program takes from one answer to its next request (return from the
  // handler, a signal's delivery: some microseconds on a virtual machine),
  // or a budget once low would stay low, every call waking a sleeping
  // runner. Spinning happens only while it pays, on a CPU nobody else wants.
  static constexpr std::chrono::nanoseconds kSpinMin{20'000};
  static constexpr std::chrono::nanoseconds kSpinMax{50'000};
  // The longest sleep without looking at the pages and the ends again.
  static constexpr std::chrono::milliseconds kSleepMax{10};
  // How often the runner looks at the host's load, the ends and stops from
  // outside and the doorbells' counters.
  static constexpr std::chrono::milliseconds kLookEvery{10};

 private:
  struct Tracee {
    pid_t host = 0;
    u64 pid = 0;
    Platform platform;
    std::optional<TraceeMemory> memory;
    int doorbell = -1;
    int pidfd = -1;
    std::unique_ptr<TaskProbe> state;  // whether it is runnable, as the host says
    trap::HandOff* page = nullptr;  // the runner's mapping of the hand-off page
    bool waiting = false;           // its call blocks
    bool parked = false;            // answered idle, held back
    bool held = false;              // held at an interrupt
    u64 parked_value = 0;
    u64 call = 0;                   // the number of the call it waits in
    u64 context = 0;                // the signal frame of its request
    ~Tracee();
  };

  void start_image(Process& process, const std::string& path, const ProgramSettings& settings) override;
  void serve_until(SteadyTime now, std::optional<SteadyTime> wake) override;
  void look_for_ends(SteadyTime now) override;
  std::optional<u64> stack_used(u64 pid) override;
  void discard(u64 pid, bool already_gone) override;
  void resume_with(u64 pid, u64 value) override;
  Memory& memory(u64 pid) override;
  bool interrupt(u64 pid) override;
  void resume_held(u64 pid) override;

  bool serve();
  void handle(Tracee& tracee);
  void on_fault(Tracee& tracee, u64 address);
  void on_interrupt(Tracee& tracee);
  void answer(Tracee& tracee, u64 value);
  u64 returned(Tracee& tracee, u64 value);
  void post(Tracee& tracee, u64 value);
  void reported(Tracee& tracee, End& end, FaultReport fault, u64 context);
  bool pending() const;
  bool spin(SteadyTime limit);
  void sleep(std::optional<SteadyTime> wake);
  void collect(timespec timeout);
  void look();
  bool spinning_pays_now();
  void set_spinning(bool pays);
  void place(bool together);
  Tracee& tracee(u64 pid);

  int epoll_ = -1;
  std::chrono::nanoseconds spin_ = kSpinMax;
  SteadyTime looked_{};
  LoadProbe load_;
  unsigned cpus_ = 1;          // the CPUs the runner and its programs may use
  bool spinning_ = false;      // spinning pays now
  bool together_ = false;      // the runner and its programs on one CPU
  cpu_set_t spread_{};         // the CPUs they may use
  std::map<u64, std::unique_ptr<Tracee>> tracees_;  // by kernel pid
};

}  // namespace sim
