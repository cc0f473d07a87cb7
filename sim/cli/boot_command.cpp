// velmora-sim boot: boot the system of a manifest and judge every program.
// The summary of the verdicts is the last line; the exit status is 0 only
// when every verdict holds.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>

#include "cli/common.hpp"
#include "cli/outputs.hpp"
#include "host/host_data_folder.hpp"
#include "system/report.hpp"

namespace sim::cli {

namespace {

struct BootFlags {
  CommonFlags common;
  std::string manifest_file;
};

// Runs one boot. The manifest comes from the file or from the built-in system, and its programs
// are checked before anything runs. Then the verdicts, the log and the optional stats are printed,
// and the exit status is 0 only when run.all_hold().
int boot(const BootFlags& flags) {
  const CommonFlags& common = flags.common;
  std::string text = flags.manifest_file.empty() ? default_manifest_text() : read_file(flags.manifest_file);
  Manifest manifest = parse_manifest(text);
  // Checked against the same bin folder that options_from will choose: the flag's, else the one
  // beside the executable.
  check_manifest_programs(manifest, common.bin_dir.empty() ? default_bin_dir() : common.bin_dir);
  std::vector<std::string> programs;
  for (const ProgramEntry& entry : manifest.programs) programs.push_back(entry.program);
  std::unique_ptr<Watch> watch = make_watch(common);
  // The manifest's program names join the known names that --trace-program and scenario rows are
  // checked against.
  SystemOptions options = options_from(common, ProgramSettings{}, programs, *watch);
  Outputs outputs(common);
  std::ostream& out = outputs.report();
  options.console_sink = live_console(common.quiet ? nullptr : &out);
  // A defective kernel may damage what it stores: unless told where, it
  // gets a store of its own, never the persistent default one.
  std::optional<TemporaryFolder> temporary;
  if (options.data_dir.empty() && !options.defects.empty()) {
    // temporary lives until boot returns, so the folder lasts through the whole run and is removed
    // by its destructor afterwards.
    options.data_dir = temporary.emplace().path();
    print_error("--defect without --data-dir: /data is a temporary folder, removed after the boot (" +
                options.data_dir + "); the persistent store is not touched");
  }
  // Used only for the report line: an empty data_dir stays empty in options, and only the printed
  // name falls back to the host default.
  std::string data_dir = options.data_dir.empty() ? sim::host::default_data_dir().string() : options.data_dir;

  outputs.begin();
  auto started = std::chrono::steady_clock::now();
  SystemRun run = run_system(manifest, options);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::vector<ProgramCase> cases = program_cases(run);
  if (!common.tap) {
    if (!common.quiet) out << "\n";
    print_verdicts(out, cases, outputs.style());
    out << "\n";
    print_supervisor_log(out, run);
    out << "data folder " << escaped(data_dir) << (temporary ? " (temporary)" : "") << "\n";
  }
  if (common.stats) {
    out << "\n";
    print_stats(out, run, watch->calls->figures(), wall, outputs.style());
  }
  // With --quiet, live_console got no stream and nothing was shown live, so the failed programs'
  // consoles are printed here instead.
  if (common.quiet && !run.all_hold()) {
    out << "\n";
    print_failed_consoles(out, cases);
  }
  outputs.finish("boot", cases, wall);
  // Unfired scenario rows are warned of on stderr but do not change the exit status.
  report_unfired_rows(run);
  // The summary stays the report's last line; under TAP the blank separator before it is left out.
  out << (common.tap ? "" : "\n") << summary_line(cases) << "\n" << std::flush;
  return run.all_hold() ? 0 : 1;
}

}  // namespace

Command add_boot_command(CLI::App& app) {
  auto flags = std::make_shared<BootFlags>();
  CLI::App* boot_app = app.add_subcommand(
      "boot", "boot a system manifest and judge every program; exit 0 only when every verdict holds");
  boot_app->add_option("--manifest", flags->manifest_file,
                       "JSON manifest (default: the built-in system; - for standard input)")
      ->check(input_file());
  boot_app->footer(kRunExitStatuses);
  add_common(*boot_app, flags->common);
  boot_app->add_option("--data-dir", flags->common.data_dir,
                       "host folder that keeps the store's /data across boots (default: " +
                           sim::host::default_data_dir().string() +
                           "; with --defect, a temporary folder removed afterwards)");
  // flags is shared so that the callback keeps it alive after add_boot_command returns; parsing
  // fills it through the references the options hold.
  return {boot_app, [flags] { return boot(*flags); }};
}

}  // namespace sim::cli
