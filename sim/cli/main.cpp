// velmora-sim: the stand-in kernel. `run` starts programs and reports how
// each ended; `boot` boots the system of a manifest and judges every
// program against what the manifest expects of it; `fuzz` runs programs
// against random kernel answers. Each command is in <command>_command.cpp.
#include <iostream>
#include <vector>

#include "cli/common.hpp"
#include "model/manifest.hpp"
#include "model/scenario.hpp"
#include "ptrace/tracee.hpp"

int main(int argc, char** argv) {
  CLI::App app{"velmora-sim: runs velmora program images on a stand-in kernel"};
  app.require_subcommand(1);
  std::vector<sim::cli::Command> commands = {
      sim::cli::add_run_command(app),
      sim::cli::add_boot_command(app),
      sim::cli::add_fuzz_command(app),
      sim::cli::add_defects_command(app),
      sim::cli::add_matrix_command(app),
      sim::cli::add_diagnose_command(app),
  };
  CLI11_PARSE(app, argc, argv);
  try {
    for (const sim::cli::Command& command : commands)
      if (command.app->parsed()) return command.run();
    return 2;
  } catch (const sim::ScenarioError& error) {
    std::cerr << "velmora-sim: " << error.what() << "\n";
    return 2;
  } catch (const sim::ManifestError& error) {
    std::cerr << "velmora-sim: " << error.what() << "\n";
    return 2;
  } catch (const sim::RunnerError& error) {
    std::cerr << "velmora-sim: runner failure: " << error.what() << "\n";
    return 3;
  } catch (const std::exception& error) {
    std::cerr << "velmora-sim: " << error.what() << "\n";
    return 2;
  }
}
