/*
 * Runs the restarts of the manifest's service entries for a system run, between the kernel, the
 * runner and a Supervisor. The constructor registers each service entry with the supervisor.
 * first_started must then be called once per entry with the pid of its boot run, before any turn.
 * turn is the runner's wake hook: it reports ended runs, starts the restarts that are due and
 * returns the next time to be asked. runs_ holds every pid per entry, and settled and problems
 * read it together with the supervisor's state after, or during, the run.
 */
#include "system/services.hpp"

#include "system/system.hpp"

namespace sim {

ServiceEnd service_end(const End& end) {
  using K = ServiceEnd::Kind;
  switch (end.kind) {
    // An exit or a page fault keeps its value, a general-protection fault has none, and a start
    // that failed keeps the text of why; every other kind of end is reported as killed, with its
    // description.
    case End::Kind::exited: return {K::exited, end.value, {}};
    case End::Kind::page_fault: return {K::page_fault, end.value, {}};
    case End::Kind::gp_fault: return {K::general_protection, 0, {}};
    case End::Kind::not_started: return {K::not_started, 0, end.what};
    default: return {K::killed, 0, end.describe()};
  }
}

ServiceRuns::ServiceRuns(const Manifest& manifest, Kernel& kernel, Runner& runner, std::string bin_dir,
                         SteadyTime boot, SupervisorPolicy policy)
    : manifest_(manifest),
      kernel_(kernel),
      runner_(runner),
      bin_dir_(std::move(bin_dir)),
      boot_(boot),
      supervisor_(policy),
      ids_(manifest.programs.size()),
      runs_(manifest.programs.size()) {
  // ids_ and runs_ have one slot per entry; only service entries get a supervisor id, registered
  // at 0 ms, the boot.
  for (std::size_t i = 0; i < manifest.programs.size(); ++i)
    if (manifest.programs[i].service) ids_[i] = supervisor_.add(program_name(manifest.programs[i].program), 0);
}

u64 ServiceRuns::ms_at(SteadyTime time) const {
  // A time at or before boot is clamped to 0, because the subtraction would otherwise give a
  // negative count that turns into a huge unsigned value; boot plus 1500 ms gives 1500.
  if (time <= boot_) return 0;
  return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(time - boot_).count());
}

void ServiceRuns::first_started(std::size_t entry, u64 pid) {
  // The pid is recorded for every entry, service or not, so runs(entry) always has the first run
  // at index 0.
  runs_.at(entry).push_back(pid);
  if (!ids_[entry]) return;
  supervisor_.started(*ids_[entry], 0);
  // An image that could not be started ended at once; turn() reports it.
}

// A restart is admitted as a fresh process with the entry's name and profile rights; it is
// recorded in runs_ before the runner starts it.
void ServiceRuns::start_run(std::size_t entry, u64 now_ms) {
  const ProgramEntry& program = manifest_.programs[entry];
  Process& process = kernel_.admit(program_name(program.program), Rights::of(program.profile));
  runs_[entry].push_back(process.pid);
  supervisor_.started(*ids_[entry], now_ms);
  runner_.start(process, resolve_program(program.program, bin_dir_), program.settings);
}

std::optional<SteadyTime> ServiceRuns::turn(SteadyTime now) {
  const u64 now_ms = ms_at(now);
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    // Only a service whose supervisor state is running, and whose latest run is known, can have an
    // end to report; a given-up or waiting service is left alone.
    if (!ids_[i] || runs_[i].empty() || supervisor_.state(*ids_[i]) != Supervisor::State::running) continue;
    const Process* process = kernel_.find(runs_[i].back());
    if (process && process->alive()) continue;
    // A pid the kernel no longer knows is reported as not started.
    ServiceEnd end = process ? service_end(process->end) : ServiceEnd{ServiceEnd::Kind::not_started, 0, {}};
    if (supervisor_.ended(*ids_[i], now_ms, end) == Supervisor::Decision::give_up)
      kernel_.touch();  // a boot that waits for the give-up looks again
  }
  // Supervisor ids are unique per added service, so each due id starts exactly one entry.
  for (Supervisor::ServiceId id : supervisor_.due(now_ms))
    for (std::size_t i = 0; i < ids_.size(); ++i)
      if (ids_[i] == id) start_run(i, now_ms);
  auto next = supervisor_.next_start_ms();
  if (!next) return std::nullopt;
  // The supervisor's next start, in milliseconds since boot, is turned back into a host time; with
  // none pending the runner is not asked to wake.
  return boot_ + std::chrono::milliseconds(*next);
}

bool ServiceRuns::settled(std::size_t entry, const Expectation& expect) const {
  // Only an expectation that the supervisor gives up can hold the boot; an entry that is no
  // service has nothing to wait for.
  if (!expect.gives_up || !ids_.at(entry)) return true;
  return supervisor_.state(*ids_[entry]) == Supervisor::State::given_up;
}

std::vector<std::string> ServiceRuns::problems(std::size_t entry, const Expectation& expect) {
  std::vector<std::string> problems;
  if (!ids_.at(entry)) {
    if (expect.each_run || expect.gives_up) problems.push_back("is no service, so it has no supervisor");
    return problems;
  }
  const u64 starts = supervisor_.starts(*ids_[entry]);
  // starts is the supervisor's own count of runs, shown so that a give-up that never came can be
  // compared with the policy.
  if (expect.gives_up && supervisor_.state(*ids_[entry]) != Supervisor::State::given_up)
    problems.push_back("the supervisor did not give up on it after " + std::to_string(starts) + " starts");
  if (expect.each_run) {
    const auto& pids = runs_[entry];
    // The loop starts at the second run because run_system judges the first run itself; problems
    // are tagged with the one-based run number, e.g. "run 2: ...".
    for (std::size_t run = 1; run < pids.size(); ++run) {
      const Process* process = kernel_.find(pids[run]);
      // A run the boot's end stopped was cut short, not judged.
      if (!process || process->end.kind == End::Kind::stopped) continue;
      for (const std::string& problem : judge(expect, *process).problems)
        problems.push_back("run " + std::to_string(run + 1) + ": " + problem);
    }
  }
  return problems;
}

}  // namespace sim
