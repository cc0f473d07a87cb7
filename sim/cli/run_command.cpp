// velmora-sim run: start programs side by side and report how each ended.
// Each program runs with its own profile and is expected to end as the
// built-in manifest expects it (exit 0 for a program it does not list);
// the exit status says whether every one did.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>

#include "cli/common.hpp"
#include "cli/outputs.hpp"
#include "system/report.hpp"

namespace sim::cli {

namespace {

// Flag values as CLI11 fills them. run_programs copies settings and sets guard and umip from the
// negated no_guard and no_umip.
struct RunFlags {
  CommonFlags common;
  ProgramSettings settings;
  std::vector<std::string> programs;
  std::string profile;
  std::string expect;
  bool no_guard = false;
  bool no_umip = false;
};

// Every program must name an image before any starts.
void check_programs(const std::vector<std::string>& programs, const std::string& bin_dir) {
  // The count is checked first. Every other problem is gathered into one message joined by "; ",
  // so each wrong program is named at once.
  if (programs.size() > kMaxLive)
    throw UsageError("at most " + std::to_string(kMaxLive) + " programs, one live process each");
  std::vector<std::string> names = image_names(bin_dir);
  std::string wrong;
  for (const std::string& program : programs) {
    // A name containing a slash is a host path, checked only for existing as a regular file. The
    // error_code overload does not throw, so an unreadable path reads as missing.
    if (program.find('/') != std::string::npos) {
      std::error_code error;
      auto status = std::filesystem::status(program, error);
      if (!std::filesystem::exists(status))
        wrong += (wrong.empty() ? "" : "; ") + ("no file " + program);
      else if (!std::filesystem::is_regular_file(status))
        wrong += (wrong.empty() ? "" : "; ") + (program + " is not a regular file");
      continue;
    }
    // Any other name must be one of the bin folder's images; did_you_mean appends a suggestion to
    // the message.
    if (std::find(names.begin(), names.end(), program) == names.end())
      wrong += (wrong.empty() ? "" : "; ") + ("no program named \"" + program + "\" in " + bin_dir) +
               did_you_mean(program, names);
  }
  if (!wrong.empty()) throw UsageError(wrong);
}

// What is expected of a program: the flag's end, else the built-in
// manifest's, else exit 0. A program the manifest expects to keep running
// may also reach its time limit.
ExpectedEnd expected_end(const RunFlags& flags, const std::string& program) {
  // --expect overrides every program, and text that does not parse is a UsageError. Example: with
  // no --expect and no manifest entry, the result is exited with status 0.
  if (!flags.expect.empty()) {
    auto end = ExpectedEnd::parse(flags.expect);
    if (!end) throw UsageError("unknown end \"" + flags.expect + "\" for --expect");
    return *end;
  }
  const ProgramEntry* entry = builtin_entry(program);
  // The manifest's end is used only when the entry, its expect and its end are all present.
  if (entry && entry->expect && entry->expect->end) return *entry->expect->end;
  return ExpectedEnd{End::Kind::exited, 0, {}};
}

bool ended_as_expected(const ExpectedEnd& expected, const End& end) {
  // An expected "stopped" is met by either stopped or time_limit. Every other expectation is
  // judged by ExpectedEnd::matches.
  if (expected.kind == End::Kind::stopped)
    return end.kind == End::Kind::stopped || end.kind == End::Kind::time_limit;
  return expected.matches(end);
}

int run_programs(const RunFlags& flags) {
  ProgramSettings settings = flags.settings;
  if (!std::isfinite(settings.time_limit_seconds))  // NaN passes any range check
    throw std::runtime_error("--time-limit must be a number from 0.001 to 86400");
  settings.guard = !flags.no_guard;
  settings.umip = !flags.no_umip;
  std::optional<Profile> forced;
  if (!flags.profile.empty()) {
    forced = parse_profile(flags.profile);
    // Profile::child is refused as if unknown, so --profile accepts only the six names offered as
    // suggestions.
    if (!forced || *forced == Profile::child)
      throw UsageError("unknown profile \"" + flags.profile + "\"" +
                       did_you_mean(flags.profile, {"ordinary", "sandboxed", "read-fenced", "no-write", "no-network",
                                                    "service"}));
  }
  CommonFlags common = flags.common;
  // The bin folder gets its default before the check, because check_programs looks images up in
  // it.
  if (common.bin_dir.empty()) common.bin_dir = default_bin_dir();
  check_programs(flags.programs, common.bin_dir);
  std::vector<ExpectedEnd> expected;
  // Expectations are resolved before anything starts, so a bad --expect fails without a boot.
  // expected is filled in the same order as flags.programs and manifest.programs.
  for (const std::string& program : flags.programs) expected.push_back(expected_end(flags, program));

  std::unique_ptr<Watch> watch = make_watch(common);
  SystemOptions options = options_from(common, settings, flags.programs, *watch);
  // Outputs is built before the run, so a result file that cannot be opened stops the command
  // before any program starts.
  Outputs outputs(common);
  std::ostream& out = outputs.report();
  options.console_sink = live_console(common.quiet ? nullptr : &out);
  std::optional<TemporaryFolder> temporary;
  // Without --data-dir a temporary folder is created; the optional keeps it until the function
  // returns.
  if (options.data_dir.empty()) options.data_dir = temporary.emplace().path();

  Manifest manifest;
  manifest.time_limit_seconds = settings.time_limit_seconds + 1;
  for (const std::string& program : flags.programs) {
    const ProgramEntry* entry = builtin_entry(program);
    // --profile for every program, else the manifest's profile for a built-in name, else ordinary.
    Profile profile = forced ? *forced : entry ? entry->profile : Profile::ordinary;
    manifest.programs.push_back(ProgramEntry{program, profile, false, settings, std::nullopt});
  }
  outputs.begin();
  auto started = std::chrono::steady_clock::now();
  SystemRun run = run_system(manifest, options);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  bool all_ok = true;
  for (ProgramOutcome& outcome : run.programs) {
    std::string who = escaped(outcome.process.name) + " (pid " + std::to_string(outcome.process.pid) + "): ";
    // A fault's one-line report goes under its program's line.
    const std::string fault =
        outcome.process.end.report.empty() ? "" : "    " + escaped(outcome.process.end.report) + "\n";
    // An outcome with no entry is a process the manifest did not list; it is printed but not
    // judged, and it leaves all_ok unchanged.
    if (!outcome.entry) {
      out << who << escaped(outcome.process.end.describe()) << "\n" << fault;
      continue;
    }
    // The report is flushed before the message goes to cerr, so the two streams' lines stay in
    // order; a start failure fails the run.
    if (!outcome.start_error.empty()) {
      out << std::flush;
      std::cerr << who << "not started: " << escaped(outcome.start_error) << "\n";
      all_ok = false;
      continue;
    }
    // The entry's offset within manifest.programs is its index in expected, since both were filled
    // in the same program order.
    const ExpectedEnd& want = expected[outcome.entry - manifest.programs.data()];
    Verdict verdict;
    if (!ended_as_expected(want, outcome.process.end)) {
      verdict.ok = false;
      verdict.problems.push_back("ended " + outcome.process.end.describe() + ", expected " + want.describe());
      all_ok = false;
    }
    out << who << escaped(outcome.process.end.describe());
    if (!verdict.ok) out << ", expected " << want.describe();
    out << "\n" << fault;
    outcome.verdict = verdict;
  }
  std::vector<ProgramCase> cases = program_cases(run);
  // Both bounds guard the index; each case gets the text of its program's expectation by position.
  for (std::size_t i = 0; i < expected.size() && i < cases.size(); ++i) cases[i].expected = expected[i].describe();
  if (common.stats) print_stats(out, run, watch->calls->figures(), wall, outputs.style());
  // With --quiet the live console is not shown, so on failure the failed programs' consoles are
  // printed instead.
  if (common.quiet && !all_ok) {
    out << "\n";
    print_failed_consoles(out, cases);
  }
  // finish comes after the stats and consoles, so they reach the report before the TAP plan and
  // the result files.
  outputs.finish("run", cases, wall);
  report_unfired_rows(run);
  out << std::flush;
  // 0 only when every listed program started and ended as expected.
  return all_ok ? 0 : 1;
}

}  // namespace

Command add_run_command(CLI::App& app) {
  auto flags = std::make_shared<RunFlags>();
  CLI::App* run = app.add_subcommand(
      "run",
      "start programs (names in the bin folder, or paths) and report their ends; exit 0 only when each ended "
      "as expected (as the built-in manifest expects it, else exit 0)");
  run->footer(kRunExitStatuses);
  run->add_option("program", flags->programs, "programs to start together")->required();
  add_common(*run, flags->common);
  run->add_option("--data-dir", flags->common.data_dir,
                  "host folder that keeps the store's /data (default: a fresh temporary folder, removed afterwards)");
  run->add_option("--stack-pages", flags->settings.stack_pages, "mapped stack pages")
      ->check(CLI::Range(u64{1}, u64{4096}));
  run->add_flag("--no-guard", flags->no_guard, "no guard page: map plenty of pages below the stack instead");
  run->add_flag("--no-umip", flags->no_umip, "let SGDT, SIDT, SLDT, STR and SMSW run");
  // Range rejects values outside its bounds, but NaN is checked again in run_programs.
  run->add_option("--time-limit", flags->settings.time_limit_seconds, "seconds each program may run")
      ->check(CLI::Range(0.001, 86400.0));
  run->add_option("--profile", flags->profile,
                  "rights profile of every program (ordinary, sandboxed, read-fenced, no-write, no-network, "
                  "service; default: each program's own, from the built-in manifest, else ordinary)");
  run->add_option("--expect", flags->expect,
                  "the end every program must reach (\"exit 0\", \"page fault\", \"general-protection fault\", ...; "
                  "default: each program's own)");
  return {run, [flags] { return run_programs(*flags); }};
}

}  // namespace sim::cli
