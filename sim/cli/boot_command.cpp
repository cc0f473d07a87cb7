// velmora-sim boot: boot the system of a manifest and judge every program.
#include <iostream>
#include <memory>

#include "cli/common.hpp"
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
  SystemRun run = run_system(manifest, options_from(flags.common, ProgramSettings{}));
  std::cout << "\n";
  print_verdicts(std::cout, run);
  std::cout << "\n";
  print_supervisor_log(std::cout, run);
  if (flags.common.stats) {
    std::cout << "\n";
    print_stats(std::cout, run);
  }
  return run.all_hold() ? 0 : 1;
}

}  // namespace

Command add_boot_command(CLI::App& app) {
  auto flags = std::make_shared<BootFlags>();
  CLI::App* boot_app = app.add_subcommand("boot", "boot a system manifest and judge every program");
  boot_app->add_option("--manifest", flags->manifest_file, "JSON manifest (default: the built-in system)")
      ->check(CLI::ExistingFile);
  add_common(*boot_app, flags->common);
  return {boot_app, [flags] { return boot(*flags); }};
}

}  // namespace sim::cli
