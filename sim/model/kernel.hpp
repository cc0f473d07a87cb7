// The kernel model: the process table, the console, the clock and one
// handler per call, behind a dispatch table keyed by call number
// (dispatch.cpp). It knows nothing of ptrace: a call arrives as (pid,
// number, three arguments) with the caller's memory behind an interface,
// and leaves as an Answer.
//
// Adding a call: its line in calls.def (number, name, the capability kind it
// needs, argument shapes) and its handler `Answer call_<name>(CallContext&)`
// in the family's <family>_calls.cpp; the declaration (handlers.hpp) and the
// route (dispatch.cpp) come from the list. The kernel checks the needed kind
// before the handler runs. A new family's object becomes a member of Kernel
// (next to `console`) and releases per-process state in Kernel::end.
// Unassigned numbers answer ERR_NO_CALL.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/call_observer.hpp"
#include "model/caps.hpp"
#include "model/channels.hpp"
#include "model/clock.hpp"
#include "model/console.hpp"
#include "model/devices.hpp"
#include "model/memory.hpp"
#include "model/network.hpp"
#include "model/process.hpp"
#include "model/scenario.hpp"
#include "model/shapes.hpp"
#include "model/store.hpp"

namespace sim {

// Starts program images for the kernel (the runner, or a fake in tests).
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the image of `program` (a name of the system's /bin) as the
  // already admitted `process`; false when there is no such image or it
  // cannot be started.
  virtual bool launch(Process& process, const std::string& program) = 0;
};

// A faulty kernel core, for showing that the programs catch one; as
// constructed, the sound one (the hooks are marked "fault:").
struct KernelFaults {
  u64 ungated = 0;                         // kinds (bit k: kind k) the rights gate lets through unheld
  bool sandbox_admitted_ordinary = false;  // a sandboxed program is admitted with the ordinary set
  bool wait_answers_pid = false;           // wait answers the child's pid in place of its exit status
  bool frozen_clock = false;               // the kernel reads a clock nothing moves: uptime stays 0
  u64 clock_divisor = 1;                   // the kernel's clock runs this many times too slow
  u64 denied_answer = 0;                   // the rights gate refuses with this code (0: ERR_DENIED)
  bool operator==(const KernelFaults&) const = default;
};

// The fault settings of every facility (model/faults.hpp).
struct ModelFaults;

// The kernel's answer to one call.
struct Answer {
  enum class Kind {
    result,  // resume the caller with value in rax
    block,   // leave the caller stopped; ask again with Kernel::retry
    ended,   // the caller has ended (exit); never resume it
  };
  Kind kind = Kind::result;
  u64 value = 0;
  // A result from a caller that is only polling and found nothing (a yield
  // right after an empty message receive): the runner lets the others run
  // before it resumes the caller.
  bool idle = false;

  static Answer of(u64 value) { return {Kind::result, value}; }
  static Answer idle_of(u64 value) { return {Kind::result, value, true}; }
  static Answer block() { return {Kind::block, 0}; }
  static Answer ended() { return {Kind::ended, 0}; }
};

class Kernel;

// Everything a handler gets: the kernel, the caller, the arguments of rdi,
// rsi and rdx, and the caller's memory.
struct CallContext {
  Kernel& kernel;
  Process& self;
  const Args& args;
  Memory& memory;
};

using Handler = Answer (*)(CallContext&);

// Answers calls in place of the handlers (kernel-answer fuzzing): an answer,
// or nothing to let the kernel answer; `answered` then sees the kernel's
// answer, with the caller's memory as the handler left it.
class Answerer {
 public:
  virtual ~Answerer() = default;
  virtual std::optional<Answer> answer(CallContext& context, u64 number) = 0;
  virtual void answered(CallContext&, u64 /*number*/, const Answer&) {}
};

// What dispatch knows of a call number: its handler (`no_call` for an
// unassigned number) and the capability kind the caller must be able to use
// (calls.def's kind column), checked before the handler runs.
struct Route {
  Handler handler;
  std::optional<Kind> needs;
};
Route route_for(u64 number);
Handler handler_for(u64 number);

// At most this many processes are alive at once; spawn answers
// ERR_TIMED_OUT beyond it.
inline constexpr u64 kMaxLive = 64;
// What the kernel keeps of spawned children that ended: their console up to
// kMaxEndedConsole bytes in all (the oldest let go first), and at most
// kMaxEndedKept records; beyond that the oldest whose status was collected
// (or whose parent ended) are forgotten, and spawn answers ERR_TIMED_OUT
// while uncollected ones fill the table.
inline constexpr u64 kMaxEndedConsole = u64{32} << 20;
inline constexpr u64 kMaxEndedKept = 4096;

class Kernel {
 public:
  // Without a launcher, spawn finds no image.
  explicit Kernel(Clock& clock, Launcher* launcher = nullptr);
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // A new process record (pids count from 1) holding its profile's
  // capability set; the caller launches it.
  Process& admit(std::string name, Rights rights, u64 parent = 0);
  // The same with the set given (a spawned child's).
  Process& admit(std::string name, Rights rights, u64 parent, const CapSet& set);
  // Forgets a process whose image could not be started.
  void discard(u64 pid);

  // One call of a live process. Injected answers come first, then the
  // answerer; otherwise ERR_DENIED when the caller cannot use the kind the
  // call needs, else the handler of the number answers.
  Answer call(u64 pid, u64 number, const Args& args, Memory& memory);
  // Asks again for the call pid is blocked in: the result once it can be
  // answered, nothing while it still blocks.
  std::optional<u64> retry(u64 pid, Memory& memory);
  // The processes blocked in a call.
  std::vector<u64> blocked() const;

  // The process has ended (from a call, a fault or the runner). Later ends
  // of an ended process are ignored.
  void end(u64 pid, End end);

  Process* find(u64 pid);
  const std::map<u64, Process>& processes() const { return processes_; }
  u64 live_count() const;

  // The rights gate: may the process use this capability kind now (held,
  // with the use right, not lapsed).
  bool allowed(const Process& process, Kind kind) const;

  // Starts the program at path as a child of parent holding exactly set:
  // the child's pid, or ERR_NOT_FOUND (no such image), ERR_TIMED_OUT (too
  // many processes). Working out the set is the caller's business.
  u64 spawn_child(Process& parent, std::string_view path, const CapSet& set);

  Clock& clock() { return const_cast<Clock&>(std::as_const(*this).clock()); }
  const Clock& clock() const {  // fault: hook (a clock nothing moves, or one running slow)
    if (faults.frozen_clock) return frozen_clock_;
    return faults.clock_divisor > 1 ? static_cast<const Clock&>(slowed_clock_) : clock_;
  }
  void set_launcher(Launcher* launcher) { launcher_ = launcher; }

  // Every call after the injected rows goes to the answerer first.
  void set_answerer(Answerer* answerer) { answerer_ = answerer; }

  // Every call and end goes to the observer (the trace, call statistics).
  void set_observer(CallObserver* observer) { observer_ = observer; }
  CallObserver* observer() const { return observer_; }

  // Counts console output and ends, so a harness can tell when to look again.
  u64 changes() const { return changes_; }
  void touch() { ++changes_; }

  SystemConsole console;
  Channels channels;  // no per-process state: messages outlive their sender
  Network network;  // sockets closed at each process's end
  Caps caps;  // admitted with each process, released at its end
  Devices devices;  // windows closed at each process's end
  // The file store; without one (a model under test) the fs calls answer
  // ERR_UNSUPPORTED and spawn finds images by name alone.
  std::optional<Store> file_store;
  Scenario scenario;

  KernelFaults faults;
  // Hands each facility its share of the faults (the supervisor's is not
  // the kernel's): call it once the store is in place.
  void set_faults(const ModelFaults& faults);

 private:
  Answer inject(const Injection& row, u64 number, const Args& args, Memory& memory);
  // The kind check of the call's route, then its handler.
  Answer dispatch(CallContext& context, u64 number);
  void bound_ended_children();

  Clock& clock_;
  ManualClock frozen_clock_;
  SlowedClock slowed_clock_{clock_};
  Launcher* launcher_;
  CallObserver* observer_ = nullptr;
  Answerer* answerer_ = nullptr;
  std::map<u64, Process> processes_;
  u64 next_pid_ = 1;
  u64 changes_ = 0;
  bool in_call_ = false;  // an end inside a call is traced with the call
  std::vector<u64> ended_children_;  // in the order they ended, still in the table
  u64 ended_console_ = 0;            // console bytes they keep
};

// The program name a spawn path names: "/bin/<name>" with a name of 1 to 32
// bytes from [a-z0-9._-], not "." or "..". Spawn also needs the image in
// the store's /bin when the kernel has a store.
std::optional<std::string> image_for_path(std::string_view path);

}  // namespace sim
