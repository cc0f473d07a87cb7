// velmora-sim run: start programs side by side and report how each ended.
#include <cmath>
#include <iostream>
#include <memory>

#include "cli/common.hpp"
#include "system/report.hpp"

namespace sim::cli {

namespace {

struct RunFlags {
  CommonFlags common;
  ProgramSettings settings;
  std::vector<std::string> programs;
  std::string profile = "ordinary";
  bool no_guard = false;
  bool no_umip = false;
};

int run_programs(const RunFlags& flags) {
  ProgramSettings settings = flags.settings;
  if (!std::isfinite(settings.time_limit_seconds))  // NaN passes any range check
    throw std::runtime_error("--time-limit must be a number from 0.001 to 86400");
  settings.guard = !flags.no_guard;
  settings.umip = !flags.no_umip;
  auto profile = parse_profile(flags.profile);
  if (!profile || *profile == Profile::child) throw std::runtime_error("unknown profile " + flags.profile);
  Manifest manifest;
  manifest.time_limit_seconds = settings.time_limit_seconds + 1;
  for (const std::string& program : flags.programs)
    manifest.programs.push_back(ProgramEntry{program, *profile, false, settings, std::nullopt});
  SystemRun run = run_system(manifest, options_from(flags.common, settings));
  for (const ProgramOutcome& outcome : run.programs) {
    std::cout << outcome.process.name << " (pid " << outcome.process.pid << "): ";
    if (!outcome.start_error.empty())
      std::cout << "not started: " << outcome.start_error << "\n";
    else
      std::cout << outcome.process.end.describe() << "\n";
  }
  if (flags.common.stats) print_stats(std::cout, run);
  for (const ProgramOutcome& outcome : run.programs)
    if (!outcome.start_error.empty()) return 1;
  return 0;
}

}  // namespace

Command add_run_command(CLI::App& app) {
  auto flags = std::make_shared<RunFlags>();
  CLI::App* run = app.add_subcommand("run", "start programs (names in the bin folder, or paths) and report their ends");
  run->add_option("program", flags->programs, "programs to start together")->required();
  add_common(*run, flags->common);
  run->add_option("--stack-pages", flags->settings.stack_pages, "mapped stack pages")
      ->check(CLI::Range(u64{1}, u64{4096}));
  run->add_flag("--no-guard", flags->no_guard, "no guard page: map plenty of pages below the stack instead");
  run->add_flag("--no-umip", flags->no_umip, "let SGDT, SIDT, SLDT, STR and SMSW run");
  run->add_option("--time-limit", flags->settings.time_limit_seconds, "seconds each program may run")
      ->check(CLI::Range(0.001, 86400.0));
  run->add_option("--profile", flags->profile, "rights profile of the programs (ordinary, sandboxed, ...)");
  return {run, [flags] { return run_programs(*flags); }};
}

}  // namespace sim::cli
