/*
 * Boots the programs a manifest lists in one modelled kernel and collects what each did.
 * run_system builds the kernel, its host store, network and faults from the options, then the
 * chosen runner, and wires the runner and ServiceRuns together through the launcher and the wake
 * hook. It starts every entry before reporting their first runs to the services, runs until the
 * boot is settled or the manifest's time limit passes, stops everything, then judges each entry
 * and adds its later service runs and every other process the kernel holds.
 */
#include "system/system.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "defects/catalogue.hpp"
#include "defects/model_faults.hpp"
#include "defects/platform_faults.hpp"
#include "host/host_data_folder.hpp"
#include "host/loopback_echo.hpp"
#include "host/random.hpp"
#include "model/kernel.hpp"
#include "system/services.hpp"

namespace sim {

namespace {

// The boot may end once every program is done: ended, or expected to keep
// running and showing what was expected.
bool boot_settled(const Manifest& manifest, const std::vector<u64>& pids, Kernel& kernel,
                  const ServiceRuns& services) {
  for (std::size_t i = 0; i < manifest.programs.size(); ++i) {
    // A pending expectation on the supervisor holds the boot even when the program itself has
    // ended.
    if (manifest.programs[i].expect && !services.settled(i, *manifest.programs[i].expect)) return false;
    const Process* process = kernel.find(pids[i]);
    if (!process || !process->alive()) continue;
    const auto& expect = manifest.programs[i].expect;
    bool keeps_running = expect && expect->end && expect->end->kind == End::Kind::stopped;
    // A live program lets the boot end only when its expected end is stopped, meaning it runs
    // until the boot ends, and its console already shows what was expected; a live program with no
    // expectation holds the boot until the time limit.
    if (!keeps_running || !console_holds(*expect, *process)) return false;
  }
  return true;
}

}  // namespace

std::map<std::string, std::filesystem::path> images_in(const std::string& bin_dir) {
  std::map<std::string, std::filesystem::path> images;
  std::error_code error;
  // A folder that cannot be read gives an empty map rather than an error, and the first failed
  // step ends the listing; only regular files count, keyed by their file name.
  for (std::filesystem::directory_iterator it(bin_dir, error), end; !error && it != end; it.increment(error))
    if (it->is_regular_file()) images.emplace(it->path().filename().string(), it->path());
  return images;
}

std::string program_name(const std::string& program) {
  std::size_t slash = program.rfind('/');
  // The part after the last slash, e.g. "tools/echo" gives "echo"; a name without a slash is
  // returned as it is.
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

std::string resolve_program(const std::string& program, const std::string& bin_dir) {
  // Any slash marks a path used as given; a bare name is looked up in bin_dir.
  return program.find('/') != std::string::npos ? program : bin_dir + "/" + program;
}

bool SystemRun::all_hold() const {
  for (const ProgramOutcome& outcome : programs)
    if (outcome.entry && (outcome.verdict ? !outcome.verdict->ok : !outcome.start_error.empty())) return false;
  return true;
}

SystemRun run_system(const Manifest& manifest, const SystemOptions& options) {
  if (!options.runner) throw std::invalid_argument("a system run needs a runner factory");
  check_backend(options.defects, options.runner.name);
  HostClock clock(options.ticks_per_second);
  Kernel kernel(clock);
  kernel.scenario = options.scenario;
  kernel.set_observer(options.observer);
  kernel.console.set_sink(options.console_sink);
  // The host behind the model: entropy for handles, the data folder (locked
  // for the run), and the loopback forwarder in real-socket mode.
  kernel.caps = Caps(host::random_u64);
  auto folder = std::make_shared<host::HostDataFolder>(
      options.data_dir.empty() ? host::default_data_dir() : std::filesystem::path(options.data_dir),
      options.wait_for_data_dir ? host::HostDataFolder::WhenInUse::wait : host::HostDataFolder::WhenInUse::refuse);
  kernel.file_store.emplace(folder, images_in(options.bin_dir), options.store_limits);
  std::shared_ptr<EchoForwarder> forwarder;
  if (options.network.real_sockets)
    forwarder = std::make_shared<host::LoopbackEchoForwarder>(options.network.loopback_echo_port);
  kernel.network.configure(options.network, forwarder);
  const ModelFaults faults = model_faults(options.defects);
  kernel.set_faults(faults);
  // The runner gets the kernel before it becomes the kernel's launcher, so that programs can start
  // other programs through it.
  std::unique_ptr<Runner> chosen = options.runner.make(kernel, options.bin_dir, options.child_settings);
  Runner& runner = *chosen;
  runner.set_platform(platform_hooks(options.defects));
  kernel.set_launcher(&runner);
  SupervisorPolicy policy = options.supervisor;
  policy.faults = faults.supervisor;
  ServiceRuns services(manifest, kernel, runner, options.bin_dir, std::chrono::steady_clock::now(), policy);
  // The services object lives on this stack frame for the whole of runner.run, which the lambda's
  // reference needs.
  runner.set_wake_hook([&](SteadyTime now) { return services.turn(now); });

  SystemRun run;
  std::vector<u64> pids;
  for (const ProgramEntry& entry : manifest.programs) {
    Process& process = kernel.admit(program_name(entry.program), Rights::of(entry.profile));
    pids.push_back(process.pid);
    runner.start(process, resolve_program(entry.program, options.bin_dir), entry.settings);
  }
  // The first runs are reported only after all are started, each pid in the order of the manifest.
  for (std::size_t i = 0; i < pids.size(); ++i) services.first_started(i, pids[i]);

  bool judged = std::any_of(manifest.programs.begin(), manifest.programs.end(),
                            [](const ProgramEntry& entry) { return entry.expect.has_value(); });
  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(manifest.time_limit_seconds));
  std::function<bool()> done;
  // With no expectation anywhere, done is left empty, so no boot_settled check can end the run
  // before the time limit.
  if (judged) done = [&] { return boot_settled(manifest, pids, kernel, services); };
  runner.run(done, until);
  runner.stop_all();

  std::map<u64, bool> listed;
  for (std::size_t i = 0; i < manifest.programs.size(); ++i) {
    ProgramOutcome outcome;
    outcome.entry = &manifest.programs[i];
    outcome.process = *kernel.find(pids[i]);
    if (outcome.process.end.kind == End::Kind::not_started) outcome.start_error = outcome.process.end.what;
    if (auto it = runner.stats().find(pids[i]); it != runner.stats().end()) outcome.stats = it->second;
    // The manifest's own verdict comes first; the services' problems are added to it and ok is
    // then recomputed from the merged list.
    if (outcome.entry->expect) outcome.verdict = judge(*outcome.entry->expect, outcome.process);
    if (outcome.verdict) {
      for (std::string& problem : services.problems(i, *outcome.entry->expect))
        outcome.verdict->problems.push_back(std::move(problem));
      outcome.verdict->ok = outcome.verdict->problems.empty();
    }
    listed[pids[i]] = true;
    run.programs.push_back(std::move(outcome));
    // A service's later runs follow its first, judged with it.
    const std::vector<u64>& runs = services.runs(i);
    for (std::size_t k = 1; k < runs.size(); ++k) {
      ProgramOutcome later;
      later.entry = &manifest.programs[i];
      // A later run is numbered from 2 and carries no verdict, because its problems are already
      // part of the first run's.
      later.run = k + 1;
      later.process = *kernel.find(runs[k]);
      if (auto it = runner.stats().find(runs[k]); it != runner.stats().end()) later.stats = it->second;
      listed[runs[k]] = true;
      run.programs.push_back(std::move(later));
    }
  }
  // Whatever is not yet listed, children spawned by a program among them, is appended without a
  // manifest entry.
  for (const auto& [pid, process] : kernel.processes()) {
    if (listed.count(pid)) continue;
    ProgramOutcome outcome;
    outcome.process = process;
    if (auto it = runner.stats().find(pid); it != runner.stats().end()) outcome.stats = it->second;
    run.programs.push_back(std::move(outcome));
  }
  run.console = kernel.console.lines();
  run.supervisor_log = services.log();
  run.scenario = kernel.scenario;
  return run;
}

}  // namespace sim
