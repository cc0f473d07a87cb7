/*
 * Holds the backend-independent half of a runner: starting programs with their time limits,
 * answering their calls through the kernel model, ending them with their statistics, and the loop
 * that serves them until a condition, a time or the last end. The backend's overrides
 * (start_image, serve_until, interrupt, resume_held and the rest) do the running, while this code
 * decides when they are called. The running_ map of deadlines is the state each step consults.
 * With platform hooks, holder_, held_ and interrupting_ track which program keeps the processor
 * and which wait for it.
 */
#include "runner/runner.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/elf_image.hpp"

namespace sim {

namespace {

// Truncates toward zero below the steady clock's resolution.
std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

// The CPUs the process had before pin_to_one_cpu first narrowed them.
std::optional<cpu_set_t> g_unpinned;

// Runners started at the same moment (tests run side by side) would mostly
// land on the same CPU and share it. Each runner holds a lock named after
// its CPU for as long as it lives; a runner that may still choose takes the
// first free CPU from the one it is on, or stays where it is when all are
// taken.
int claim_cpu(int current, const cpu_set_t& allowed) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp && *tmp ? tmp : "/tmp";
  // Tries every CPU number from current upward, wrapping at CPU_SETSIZE: with current 5 and CPUs
  // 0-7 allowed, it tries 5, 6, 7, then 0 to 4.
  for (int step = 0; step < CPU_SETSIZE; ++step) {
    const int cpu = (current + step) % CPU_SETSIZE;
    if (!CPU_ISSET(cpu, &allowed)) continue;
    const std::string lock = dir + "/velmora-runner-cpu-" + std::to_string(cpu) + ".lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // A lock file that cannot be opened ends the search, and the runner keeps the CPU it is on.
    if (fd < 0) return current;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return cpu;  // kept open: the claim lasts the process
    ::close(fd);
  }
  // Every allowed CPU is locked by another runner.
  return current;
}

}  // namespace

void pin_to_one_cpu() {
  // The affinity is recorded only on the first call, so later calls still choose from the full set
  // and not from the single CPU already pinned.
  if (!g_unpinned) {
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0)
      throw RunnerError(std::string("sched_getaffinity: ") + std::strerror(errno));
    g_unpinned = all;
  }
  int cpu = sched_getcpu();
  if (cpu < 0) throw RunnerError(std::string("sched_getcpu: ") + std::strerror(errno));
  // With one CPU allowed there is nothing to claim.
  if (CPU_COUNT(&*g_unpinned) > 1) cpu = claim_cpu(cpu, *g_unpinned);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0)
    throw RunnerError(std::string("sched_setaffinity: ") + std::strerror(errno));
}

void unpin_cpu() {
  // Without an earlier pin there is nothing to restore; g_unpinned stays set, so a later pin
  // chooses from the same set.
  if (!g_unpinned) return;
  if (sched_setaffinity(0, sizeof *g_unpinned, &*g_unpinned) != 0)
    throw RunnerError(std::string("sched_setaffinity: ") + std::strerror(errno));
}

Runner::Runner(Kernel& kernel, std::string bin_dir, ProgramSettings child_settings)
    : kernel_(kernel), bin_dir_(std::move(bin_dir)), child_settings_(child_settings) {}

void Runner::set_platform(std::unique_ptr<PlatformHooks> hooks) {
  if (!running_.empty()) throw RunnerError("the platform's hooks come before the first program starts");
  hooks_ = std::move(hooks);
  // Caches whether the hooks want each call's return; without hooks it is false.
  at_return_ = hooks_ && hooks_->at_return();
  slice_.reset();
  // A timer from the hooks sets the slice that tick uses; without one, tick never fires.
  if (hooks_)
    if (auto slice = hooks_->timer()) slice_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*slice);
}

bool Runner::start(Process& process, const std::string& path, const ProgramSettings& settings) {
  // Whatever stops this program from starting is this program's end alone.
  try {
    // Written as a negated test so that NaN, for which every comparison is false, is rejected too.
    if (!(settings.time_limit_seconds > 0 && settings.time_limit_seconds <= kMaxTimeLimitSeconds))
      throw ImageError("a time limit must be above 0 and at most 86400 seconds");
    // The hooks may adjust the settings before the backend sees them.
    start_image(process, path, hooks_ ? hooks_->settings(settings) : settings);
    return true;
  } catch (const ImageError& failure) {
    kernel_.end(process.pid, End::not_started(failure.what()));
  } catch (const RunnerError& failure) {
    // Only these two failures end the process as not started and make start return false; any
    // other exception propagates.
    kernel_.end(process.pid, End::not_started(std::string("the host could not start it: ") + failure.what()));
  }
  return false;
}

bool Runner::launch(Process& process, const std::string& program) {
  return start(process, image_path(program), child_settings_);
}

Runner::Outcome Runner::answer_call(u64 pid, u64 number, const Args& args, Memory& memory) {
  if (hooks_) {
    // A holder entering a call gives up the processor, so held programs resume while the kernel
    // answers.
    hooks_->calling(pid);
    if (holder_ == pid) release_processor();
  }
  Answer answer = kernel_.call(pid, number, args, memory);
  switch (answer.kind) {
    // An answer the model marks idle becomes park instead of resume; a block waits until
    // wake_blocked retries it.
    case Answer::Kind::result: return {answer.idle ? Outcome::Kind::park : Outcome::Kind::resume, answer.value};
    case Answer::Kind::block: return {Outcome::Kind::wait, 0};
    case Answer::Kind::ended: break;
  }
  // Any other kind means the call ended the program, with the end the kernel stored.
  finish(pid, kernel_.find(pid)->end);
  return {Outcome::Kind::ended, 0};
}

void Runner::started(const Process& process, const ProgramSettings& settings) {
  SteadyTime now = std::chrono::steady_clock::now();
  // The deadline is start plus the limit: a 2.5 s limit started at t gives t + 2.5 s, which expire
  // and next_deadline read.
  running_[process.pid] = Timing{now, now + seconds(settings.time_limit_seconds)};
  stats_[process.pid] = ProgramStats{process.pid, process.name, 0, 0, 0};
  if (hooks_) hooks_->started(process.pid);
}

void Runner::finish(u64 pid, End end, bool already_gone) {
  std::optional<u64> stack;
  // Stack use is asked of the backend before discard frees the program; a program already gone has
  // nothing to ask.
  if (!already_gone) stack = stack_used(pid);
  kernel_.end(pid, std::move(end));
  ProgramStats& stats = stats_[pid];
  if (stack) stats.stack_high_water = *stack;
  if (auto it = running_.find(pid); it != running_.end()) {
    stats.run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - it->second.started).count();
    running_.erase(it);
  }
  if (Process* process = kernel_.find(pid)) stats.calls = process->calls;
  discard(pid, already_gone);
  // The hooks forget the program, and a holder that ends releases the processor so held programs
  // resume.
  if (hooks_) {
    hooks_->ended(pid);
    interrupting_.erase(pid);
    held_.erase(pid);
    if (holder_ == pid) release_processor();
  }
  // An end may free what blocked programs wait on, so each is retried.
  wake_blocked();
}

// finish erases each program from running_, so the loop ends, with every program ended as stopped.
void Runner::stop_all() {
  while (!running_.empty()) finish(running_.begin()->first, End{End::Kind::stopped, 0, {}});
}

void Runner::wake_blocked() {
  for (u64 pid : kernel_.blocked()) {
    // Blocked pids this runner no longer runs are skipped.
    if (!running_.count(pid)) continue;
    if (auto result = kernel_.retry(pid, memory(pid))) resume_with(pid, *result);
  }
}

void Runner::expire(SteadyTime now) {
  // due collects the pids first because finish erases from running_.
  for (u64 pid : due(now))
    if (running_.count(pid)) finish(pid, End{End::Kind::time_limit, 0, {}});
}

void Runner::run(const std::function<bool()>& done, std::optional<SteadyTime> until) {
  // One past the kernel's change count, so the first pass always calls done.
  u64 seen = kernel_.changes() + 1;
  for (;;) {
    const SteadyTime now = std::chrono::steady_clock::now();
    // The hook first: what it starts or records is seen by `done` below.
    const std::optional<SteadyTime> hook_wake = wake_hook_ ? wake_hook_(now) : std::nullopt;
    // No program left and no hook wake-up ends the run.
    if (running_.empty() && !hook_wake) break;
    if (done && kernel_.changes() != seen) {
      seen = kernel_.changes();
      if (done()) break;
    }
    if (until && now >= *until) break;
    const std::size_t before = running_.size();
    expire(now);
    look_for_ends(now);
    if (running_.size() != before) continue;  // the hook hears of those ends first
    // The wait ends at the earliest of until or the nearest deadline, the hook's time and the next
    // tick: a deadline in 3 s, the hook in 1 s and a tick in 10 ms give 10 ms.
    std::optional<SteadyTime> wake = next_deadline(until);
    if (hook_wake && (!wake || *hook_wake < *wake)) wake = hook_wake;
    if (auto next_tick = tick(now); next_tick && (!wake || *next_tick < *wake)) wake = next_tick;
    serve_until(now, wake);
  }
  // Runs after every exit from the loop.
  after_run();
}

void Runner::returning(u64 pid, u64 number, Registers& regs) {
  if (hooks_) hooks_->returned(pid, number, regs);
}

bool Runner::take_fault(u64 pid, const End& fault, Registers& regs, Memory& memory) {
  // Only page, protection and CPU faults go to the hook, and only when there are hooks.
  const bool a_fault =
      fault.kind == End::Kind::page_fault || fault.kind == End::Kind::gp_fault || fault.kind == End::Kind::cpu_fault;
  return hooks_ && a_fault && hooks_->fault(pid, fault, regs, memory);
}

// Reports at most once whether pid had an interrupt pending: erase returns 0 or 1.
bool Runner::interrupt_seen(u64 pid) { return interrupting_.erase(pid) != 0; }

bool Runner::interrupted(u64 pid, Registers& regs) {
  hooks_->interrupted(pid, regs);
  // While a holder exists only it runs on; any other program is held until release_processor
  // resumes it.
  if (holder_) {
    if (*holder_ == pid) return true;
    held_.insert(pid);
    return false;
  }
  // Only programs that accept the interrupt go into interrupting_, so none is asked twice.
  if (hooks_->keeps_processor(pid)) {
    // Every other program is held at its next interrupt.
    holder_ = pid;
    for (const auto& [other, timing] : running_)
      if (other != pid && !interrupting_.count(other) && interrupt(other)) interrupting_.insert(other);
  }
  return true;
}

std::optional<SteadyTime> Runner::tick(SteadyTime now) {
  if (!slice_) return std::nullopt;
  if (now >= next_tick_) {
    // Once per slice, every program that is not holding, held or already interrupted is asked for
    // an interrupt.
    for (const auto& [pid, timing] : running_)
      if (pid != holder_ && !held_.count(pid) && !interrupting_.count(pid) && interrupt(pid)) interrupting_.insert(pid);
    // Counted from now rather than from the missed tick, so a late pass does not fire ticks back
    // to back.
    next_tick_ = now + *slice_;
  }
  return next_tick_;
}

void Runner::release_processor() {
  holder_.reset();
  std::set<u64> held;
  // held_ is emptied before any resume, so resume_held works on a snapshot.
  held.swap(held_);
  for (u64 pid : held)
    if (running_.count(pid)) resume_held(pid);
}

std::vector<u64> Runner::due(SteadyTime now) const {
  std::vector<u64> due;
  for (const auto& [pid, timing] : running_)
    if (timing.deadline <= now) due.push_back(pid);
  return due;
}

std::optional<SteadyTime> Runner::next_deadline(std::optional<SteadyTime> until) const {
  // Starting from until makes the result the earliest of until and every deadline; with neither,
  // it is empty.
  std::optional<SteadyTime> next = until;
  for (const auto& [pid, timing] : running_)
    if (!next || timing.deadline < *next) next = timing.deadline;
  return next;
}

}  // namespace sim
