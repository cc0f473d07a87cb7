// velmora-sim: the stand-in kernel. `run` starts programs and reports how
// each ended; `boot` boots the system of a manifest and judges every
// program against what the manifest expects of it; `list` shows the
// programs, calls and error codes; `fuzz` runs programs against random
// kernel answers. Each command is in <command>_command.cpp.
//
// Exit statuses (kRunExitStatuses, also in --help; each command's own help
// gives its own): 0 every program ended as expected, 1 some did not (or did
// not start), 2 a usage error or input file at fault (nothing ran), 3 the
// runner itself failed.
#include <iostream>
#include <vector>

#include "cli/common.hpp"
#include "host/host_data_folder.hpp"
#include "judge/manifest.hpp"
#include "model/scenario.hpp"
#include "platform/tracee.hpp"

namespace {

constexpr const char* kVersion = "velmora-sim 0.8";

// The first argument that is no option, when it names no command.
std::optional<std::string> unknown_command(int argc, char** argv, const std::vector<sim::cli::Command>& commands) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("-")) continue;
    for (const sim::cli::Command& command : commands)
      if (command.app->get_name() == arg) return std::nullopt;
    return arg;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"velmora-sim: runs velmora program images on a stand-in kernel", "velmora-sim"};
  app.require_subcommand(1);
  app.set_version_flag("--version", kVersion);
  app.footer("Exit status: 0 every program ended as expected, 1 one did not, 2 a usage error (nothing ran), 3 the\n"
             "runner failed; each command's --help gives its own.\n");
  std::vector<sim::cli::Command> commands = {
      sim::cli::add_run_command(app),
      sim::cli::add_boot_command(app),
      sim::cli::add_list_command(app),
      sim::cli::add_fuzz_command(app),
      sim::cli::add_defects_command(app),
      sim::cli::add_matrix_command(app),
      sim::cli::add_diagnose_command(app),
      sim::cli::add_merge_command(app),
  };
  std::vector<std::string> names;
  for (const sim::cli::Command& command : commands) names.push_back(command.app->get_name());
  if (auto command = unknown_command(argc, argv, commands)) {
    std::string hint = sim::cli::did_you_mean(*command, names);
    return sim::cli::usage_error(app, "unknown command \"" + *command + "\"" + hint);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& request) {
    return app.exit(request);
  } catch (const CLI::CallForAllHelp& request) {
    return app.exit(request);
  } catch (const CLI::CallForVersion& request) {
    return app.exit(request);
  } catch (const CLI::ParseError& error) {
    const CLI::App* failed = &app;
    for (const sim::cli::Command& command : commands)
      if (command.app->parsed()) failed = command.app;
    return sim::cli::usage_error(*failed, error.what());
  }
  try {
    for (const sim::cli::Command& command : commands)
      if (command.app->parsed()) return command.run();
    return 2;
  } catch (const sim::cli::UsageError& error) {
    const CLI::App* failed = &app;
    for (const sim::cli::Command& command : commands)
      if (command.app->parsed()) failed = command.app;
    return sim::cli::usage_error(*failed, error.what());
  } catch (const sim::ScenarioError& error) {
    sim::cli::print_error(error.what());
    return 2;
  } catch (const sim::ManifestError& error) {
    sim::cli::print_error(error.what());
    return 2;
  } catch (const sim::host::DataFolderInUse& error) {
    sim::cli::print_error(std::string(error.what()) + " (--wait-for-data-dir waits until it is free)");
    return 2;
  } catch (const sim::RunnerError& error) {
    sim::cli::print_error(std::string("runner failure: ") + error.what());
    return 3;
  } catch (const std::exception& error) {
    sim::cli::print_error(error.what());
    return 2;
  }
}
