// velmora-sim list: the programs of the system, each with its purpose, its
// profile and the end the built-in manifest expects of it.
#include <iostream>
#include <memory>

#include "cli/common.hpp"
#include "system/report.hpp"

namespace sim::cli {

namespace {

struct ListFlags {
  std::string bin_dir;
};

int list(const ListFlags& flags) {
  std::string bin_dir = flags.bin_dir.empty() ? default_bin_dir() : flags.bin_dir;
  print_program_list(std::cout, builtin_manifest(), image_names(bin_dir));
  return 0;
}

}  // namespace

Command add_list_command(CLI::App& app) {
  auto flags = std::make_shared<ListFlags>();
  CLI::App* list_app = app.add_subcommand("list", "list the programs: purpose, profile and expected end");
  list_app->add_option("--bin-dir", flags->bin_dir, "folder of the system's program images")
      ->check(CLI::ExistingDirectory);
  return {list_app, [flags] { return list(*flags); }};
}

}  // namespace sim::cli
