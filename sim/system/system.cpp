#include "system/system.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "model/kernel.hpp"
#include "ptrace/elf_image.hpp"

namespace sim {

namespace {

// The boot may end once every program is done: ended, or expected to keep
// running and showing what was expected.
bool boot_settled(const Manifest& manifest, const std::vector<u64>& pids, Kernel& kernel) {
  for (std::size_t i = 0; i < manifest.programs.size(); ++i) {
    const Process* process = kernel.find(pids[i]);
    if (!process || !process->alive()) continue;
    const auto& expect = manifest.programs[i].expect;
    bool keeps_running = expect && expect->end && expect->end->kind == End::Kind::stopped;
    if (!keeps_running || !console_holds(*expect, *process)) return false;
  }
  return true;
}

std::string pad(const std::string& text, std::size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

}  // namespace

std::string program_name(const std::string& program) {
  std::size_t slash = program.rfind('/');
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

std::string resolve_program(const std::string& program, const std::string& bin_dir) {
  return program.find('/') != std::string::npos ? program : bin_dir + "/" + program;
}

bool SystemRun::all_hold() const {
  for (const ProgramOutcome& outcome : programs)
    if (!outcome.start_error.empty() || (outcome.verdict && !outcome.verdict->ok)) return false;
  return true;
}

SystemRun run_system(const Manifest& manifest, const SystemOptions& options) {
  HostClock clock(options.ticks_per_second);
  Kernel kernel(clock);
  kernel.scenario = options.scenario;
  kernel.set_trace(options.trace);
  kernel.console.set_sink(options.console_sink);
  kernel.network.configure(options.network);
  Runner runner(kernel, options.bin_dir, options.child_settings);
  kernel.set_launcher(&runner);

  SystemRun run;
  std::vector<u64> pids;
  std::vector<std::string> start_errors;
  for (const ProgramEntry& entry : manifest.programs) {
    Process& process = kernel.admit(program_name(entry.program), Rights::of(entry.profile));
    process.service = entry.service;
    pids.push_back(process.pid);
    std::string error;
    try {
      runner.start(process, resolve_program(entry.program, options.bin_dir), entry.settings);
    } catch (const ImageError& failure) {
      error = failure.what();
      kernel.end(process.pid, End{End::Kind::killed, 0, "not started: " + error});
    }
    start_errors.push_back(error);
  }

  bool judged = std::any_of(manifest.programs.begin(), manifest.programs.end(),
                            [](const ProgramEntry& entry) { return entry.expect.has_value(); });
  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(manifest.time_limit_seconds));
  std::function<bool()> done;
  if (judged) done = [&] { return boot_settled(manifest, pids, kernel); };
  runner.run(done, until);
  runner.stop_all();

  std::map<u64, bool> listed;
  for (std::size_t i = 0; i < manifest.programs.size(); ++i) {
    ProgramOutcome outcome;
    outcome.entry = &manifest.programs[i];
    outcome.process = *kernel.find(pids[i]);
    outcome.start_error = start_errors[i];
    if (auto it = runner.stats().find(pids[i]); it != runner.stats().end()) outcome.stats = it->second;
    if (outcome.entry->expect && outcome.start_error.empty())
      outcome.verdict = judge(*outcome.entry->expect, outcome.process);
    listed[pids[i]] = true;
    run.programs.push_back(std::move(outcome));
  }
  for (const auto& [pid, process] : kernel.processes()) {
    if (listed.count(pid)) continue;
    ProgramOutcome outcome;
    outcome.process = process;
    if (auto it = runner.stats().find(pid); it != runner.stats().end()) outcome.stats = it->second;
    run.programs.push_back(std::move(outcome));
  }
  run.console = kernel.console.lines();
  return run;
}

void print_verdicts(std::ostream& out, const SystemRun& run) {
  std::size_t held = 0, judged = 0;
  out << pad("program", 16) << pad("ended", 30) << pad("expected", 30) << "verdict\n";
  for (const ProgramOutcome& outcome : run.programs) {
    if (!outcome.entry) continue;
    const auto& expect = outcome.entry->expect;
    std::string expected = expect && expect->end ? expect->end->describe() : "-";
    std::string ended = outcome.start_error.empty() ? outcome.process.end.describe() : "not started";
    bool ok = outcome.start_error.empty() && (!outcome.verdict || outcome.verdict->ok);
    ++judged;
    held += ok ? 1 : 0;
    out << pad(outcome.process.name, 16) << pad(ended, 30) << pad(expected, 30) << (ok ? "ok" : "FAILED")
        << "\n";
    if (!outcome.start_error.empty()) out << "    " << outcome.start_error << "\n";
    if (outcome.verdict)
      for (const std::string& problem : outcome.verdict->problems) out << "    " << problem << "\n";
  }
  out << held << " of " << judged << " verdicts hold\n";
}

void print_stats(std::ostream& out, const SystemRun& run) {
  out << pad("program", 16) << pad("pid", 6) << pad("calls", 10) << pad("stack high-water", 20)
      << "run time\n";
  for (const ProgramOutcome& outcome : run.programs) {
    char time[32];
    std::snprintf(time, sizeof time, "%.1f ms", outcome.stats.run_seconds * 1000);
    out << pad(outcome.process.name, 16) << pad(std::to_string(outcome.process.pid), 6)
        << pad(std::to_string(outcome.process.calls), 10)
        << pad(std::to_string(outcome.stats.stack_high_water) + " bytes", 20) << time << "\n";
  }
}

}  // namespace sim
