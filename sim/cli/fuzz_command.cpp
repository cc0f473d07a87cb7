// velmora-sim fuzz: programs against seeded random kernel answers.
#include <iostream>
#include <memory>

#include "cli/common.hpp"
#include "fuzz/fuzz.hpp"

namespace sim::cli {

namespace {

struct FuzzFlags {
  sim::fuzz::FuzzOptions options;
  u64 run = 0;
  CLI::Option* run_option = nullptr;
};

int fuzz(FuzzFlags& flags) {
  if (flags.options.bin_dir.empty()) flags.options.bin_dir = default_bin_dir();
  if (*flags.run_option) {
    flags.options.only_run = flags.run;
    flags.options.show_every_run = true;
  }
  return sim::fuzz::run_fuzz(flags.options, std::cout) == 0 ? 0 : 1;
}

}  // namespace

Command add_fuzz_command(CLI::App& app) {
  auto flags = std::make_shared<FuzzFlags>();
  auto& options = flags->options;
  CLI::App* fuzz_app =
      app.add_subcommand("fuzz", "run programs against seeded random kernel answers and judge every run");
  fuzz_app->add_option("program", options.programs, "programs to fuzz (default: all 21)");
  fuzz_app->add_option("--seed", options.seed, "seed of every run's answers");
  fuzz_app->add_option("--runs", options.runs, "runs per program")->check(CLI::Range(u64{1}, u64{10'000'000}));
  flags->run_option = fuzz_app->add_option("--run", flags->run, "replay only this run, with its calls");
  fuzz_app->add_option("--calls", options.call_budget, "calls a run may make before it is stopped")
      ->check(CLI::Range(u64{1}, u64{100'000'000}));
  fuzz_app->add_option("--time-limit", options.time_limit_seconds, "seconds each run may take")
      ->check(CLI::Range(0.01, 3600.0));
  fuzz_app->add_option("--bin-dir", options.bin_dir, "folder of the program images")->check(CLI::ExistingDirectory);
  fuzz_app->add_flag("--verbose", options.show_every_run, "one line per run");
  add_backend_option(*fuzz_app, options.backend);
  return {fuzz_app, [flags] { return fuzz(*flags); }};
}

}  // namespace sim::cli
