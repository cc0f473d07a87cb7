// velmora-sim boot: boot the system of a manifest and judge every program.
// The summary of the verdicts is the last line; the exit status is 0 only
// when every verdict holds.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>

#include "cli/common.hpp"
#include "host/host_data_folder.hpp"
#include "system/report.hpp"

namespace sim::cli {

namespace {

struct BootFlags {
  CommonFlags common;
  std::string manifest_file;
};

int boot(const BootFlags& flags) {
  std::string text = flags.manifest_file.empty() ? default_manifest_text() : read_file(flags.manifest_file);
  Manifest manifest = parse_manifest(text);
  ReportStyle style{colour_wanted(STDOUT_FILENO)};
  std::vector<std::string> programs;
  for (const ProgramEntry& entry : manifest.programs) programs.push_back(entry.program);
  std::unique_ptr<Watch> watch = make_watch(flags.common);
  SystemOptions options = options_from(flags.common, ProgramSettings{}, programs, *watch);
  auto started = std::chrono::steady_clock::now();
  SystemRun run = run_system(manifest, options);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::vector<ProgramCase> cases = program_cases(run);
  const CommonFlags& common = flags.common;
  if (!common.tap) {
    std::cout << "\n";
    print_verdicts(std::cout, cases, style);
    std::cout << "\n";
    print_supervisor_log(std::cout, run);
  }
  if (common.stats) {
    std::cout << "\n";
    print_stats(std::cout, run, watch->calls->figures(), wall, style);
  }
  if (common.quiet) print_failed_consoles(std::cout, cases);
  write_results(common, "boot", cases, wall);
  report_unfired_rows(run);
  std::cout << (common.tap ? "# " : "\n") << summary_line(cases) << "\n";
  return run.all_hold() ? 0 : 1;
}

}  // namespace

Command add_boot_command(CLI::App& app) {
  auto flags = std::make_shared<BootFlags>();
  CLI::App* boot_app = app.add_subcommand(
      "boot", "boot a system manifest and judge every program; exit 0 only when every verdict holds");
  boot_app->add_option("--manifest", flags->manifest_file, "JSON manifest (default: the built-in system)")
      ->check(CLI::ExistingFile);
  add_common(*boot_app, flags->common);
  boot_app->add_option("--data-dir", flags->common.data_dir,
                       "host folder that keeps the store's /data across boots (default: " +
                           sim::host::default_data_dir().string() + ")");
  return {boot_app, [flags] { return boot(*flags); }};
}

}  // namespace sim::cli
