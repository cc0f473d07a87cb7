// velmora-sim fuzz: programs on the real kernel model with perturbed answers.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include "cli/common.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/oracles.hpp"

namespace sim::cli {

namespace {

// Shown only as the help footer; the answer modes it describes are chosen inside the fuzz library,
// not here.
constexpr const char* kAnswerModes = R"(How a run answers:
  Each run starts its program (with its own profile, beside its peer where
  it needs one) on the real kernel model, with a manual clock and a fresh
  temporary data folder, and perturbs the answers to the program's calls.
  Per run, drawn from the seed:
  kindness         the share of calls the kernel answers itself (0, 0.3,
                   0.7, 0.9, 0.97 or 1); every other call gets a perturbed
                   answer: an error code, 0, a small count, the buffer's
                   capacity or one more, a huge value, random bytes in the
                   buffer, or the kernel's own bytes with a wrong count.
  refusals first   in one run of five, every call that needs a capability
                   answers ERR_DENIED where the kernel would have answered
                   ("store changes refused": only fs_write and fs_delete).
  the clock        where it starts (at times close to 2^64) and how fast it
                   moves; /data/user-note present, damaged or absent.
  A run stopped by --calls or --time-limit is judged on the lines it wrote,
  never on where it stopped. Every finding prints the command that replays
  it: exactly for a program that runs alone; beside a peer, the peer's
  timing may change how many polls find nothing. --scenario-dir also writes
  every answer the program got as a scenario, for `velmora-sim run
  --scenario FILE --trace`: perturbed answers replace the kernel's, the
  kernel's own (and write's) are carried out and answered as recorded, so
  the program sees the same answers whatever the clock, store and handles
  (up to where a run was stopped).
  Without program names every program with a sheet (an oracle) is fuzzed; one
  without is named, at the start and in the last line. Progress, with an
  estimate of the time left, goes to standard error. --runs 2000 over every
  program (58,003 runs) took 86 s with --backend auto on a quiet 2-core
  machine, 195 s under trap with --jobs 2; the time grows with --runs.
Spreading a campaign: --jobs N makes N runs at once on this machine, each
  in a worker process of its own; --shard K/N (or the environment's
  TEST_SHARD_INDEX, from 0, and TEST_TOTAL_SHARDS) makes only part K of N
  of the campaign, every shard the same wherever it runs. Whatever the jobs
  or shards, the findings are those of one whole run: `velmora-sim merge`
  joins the --json files of all N shards into its report.
Exit status: 0 no findings, 1 findings, 2 a usage error or a program
without a sheet or an image; nothing ran.)";

// The fuzz subcommand's parsed flags; options is handed whole to run_fuzz after fuzz() fills in
// the bin folder, command, progress, runner and shard.
struct FuzzFlags {
  sim::fuzz::FuzzOptions options;
  // May be "auto", which no backend is named; fuzz() resolves it rather than the backend check.
  std::string backend = default_backend();
  u64 run = 0;
  // Kept so fuzz() can ask whether --run was given at all, since the default value 0 alone cannot
  // tell.
  CLI::Option* run_option = nullptr;
  std::string shard;
};

int fuzz(FuzzFlags& flags) {
  auto& options = flags.options;
  // "auto" is accepted only by this command's flag, so only other names go to check_backend_name,
  // which turns one from VELMORA_BACKEND that names no backend into a usage error.
  const bool automatic = flags.backend == "auto";
  if (!automatic) check_backend_name(flags.backend);
  // An empty --bin-dir means the folder beside the executable; a relative one is made absolute
  // against the current directory.
  options.bin_dir = std::filesystem::absolute(options.bin_dir.empty() ? default_bin_dir() : options.bin_dir).string();
  // A program named must be one a run can be judged for.
  std::vector<std::string> judged = sim::fuzz::default_programs(options.bin_dir);
  std::erase_if(judged, [](const std::string& name) { return !sim::fuzz::has_oracle(name); });
  // Every named program is checked before anything runs: one without a sheet is a usage error
  // (status 2), e.g. a misspelt name gets the closest judged name suggested.
  for (const std::string& program : options.programs)
    if (!sim::fuzz::has_oracle(program))
      throw UsageError("no sheet for \"" + program + "\", so no run of it can be judged" +
                       did_you_mean(program, judged));
  // True only when --run appeared on the command line; then only that run is made and it is shown
  // as with --verbose.
  if (*flags.run_option) {
    options.only_run = flags.run;
    options.show_every_run = true;
  }
  // Replay lines name this very executable, which need not be on PATH.
  std::error_code error;
  // Where /proc/self/exe cannot be read, options.command is left as it was.
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) options.command = self.string();
  options.progress = &std::cerr;
  // Progress is rewritten in place only when standard error is a terminal; otherwise it goes line
  // by line.
  options.progress_in_place = isatty(STDERR_FILENO) != 0;
  // With auto the runner starts as trap and auto_backend leaves the per-program choice to the fuzz
  // library.
  options.runner = backend_factory(automatic ? std::string("trap") : flags.backend);
  options.auto_backend = automatic;
  options.shard = shard_option(flags.shard);
  // Any nonzero count from run_fuzz becomes status 1; a usage error never reaches this line,
  // having been thrown above.
  return sim::fuzz::run_fuzz(options, std::cout) == 0 ? 0 : 1;
}

}  // namespace

Command add_fuzz_command(CLI::App& app) {
  auto flags = std::make_shared<FuzzFlags>();
  auto& options = flags->options;
  CLI::App* fuzz_app = app.add_subcommand(
      "fuzz", "run programs on the kernel model with seeded perturbed answers and judge every run");
  fuzz_app->footer(kAnswerModes);
  fuzz_app->add_option("program", options.programs,
                       "programs to fuzz (default: every program of the bin folder that has a sheet)");
  fuzz_app->add_option("--seed", options.seed, "seed of every run's answers");
  // At least one run per program and at most ten million; a value outside is a parse error, status
  // 2.
  fuzz_app->add_option("--runs", options.runs, "runs per program")->check(CLI::Range(u64{1}, u64{10'000'000}));
  // The option pointer is kept for the check in fuzz(); the value lands in flags->run.
  flags->run_option = fuzz_app->add_option("--run", flags->run, "replay only this run, with its calls");
  fuzz_app->add_option("--calls", options.call_budget, "calls a run may make before it is stopped")
      ->check(CLI::Range(u64{1}, u64{100'000'000}));
  fuzz_app->add_option("--time-limit", options.time_limit_seconds, "seconds each run may take")
      ->check(CLI::Range(0.01, 3600.0));
  fuzz_app->add_option("--bin-dir", options.bin_dir, "folder of the program images")->check(CLI::ExistingDirectory);
  fuzz_app->add_option("--scenario-dir", options.scenario_dir,
                       "write each finding (or the run given by --run) as a scenario file in this folder");
  fuzz_app->add_flag("--verbose", options.show_every_run, "one line per run");
  // "auto" is added to this command's backend names only; matrix and the others do not take it.
  add_backend_option(*fuzz_app, flags->backend,
                     {{"auto", "per program: qemu, or trap for one that computes more than it calls, as its first runs show"}});
  // Between 1 and 256 worker processes.
  fuzz_app->add_option("--jobs", options.jobs, "runs made at once, each in a worker process")
      ->check(CLI::Range(1u, 256u));
  add_shard_option(*fuzz_app, flags->shard);
  fuzz_app->add_option("--json", options.json_file, "write every run's result as JSON to this file (for merge)");
  return {fuzz_app, [flags] { return fuzz(*flags); }};
}

}  // namespace sim::cli
