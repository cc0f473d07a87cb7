// What the velmora-sim commands share: the flags of a system run, where the
// images are, reading input files, and turning flags into SystemOptions.
// Each command lives in <command>_command.cpp and registers its own
// subcommand; main.cpp only builds the app and dispatches.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

#include "system/system.hpp"

namespace sim::cli {

struct CommonFlags {
  std::string backend = default_backend();
  std::string bin_dir;
  std::string scenario_file;
  std::string data_dir;
  bool wait_for_data_dir = false;
  bool trace = false;
  bool stats = false;
  u64 ticks_per_second = kDefaultTicksPerSecond;
  std::uint16_t net_echo_port = 0;  // 0: the simulated echo peer
  std::vector<std::string> defects;  // kernel defects by catalogue name
};

// Images live beside the executable: <build>/velmora-sim and <build>/bin/.
std::string default_bin_dir();

std::string read_file(const std::string& path);

// --backend NAME, one of runner_backends().
void add_backend_option(CLI::App& command, std::string& backend);

// The flags every system-running command takes.
void add_common(CLI::App& command, CommonFlags& flags);

SystemOptions options_from(const CommonFlags& flags, const ProgramSettings& settings);

// A registered command: after parsing, `run` is called when its subcommand
// was given and answers the exit status.
struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

Command add_run_command(CLI::App& app);
Command add_boot_command(CLI::App& app);
Command add_fuzz_command(CLI::App& app);
Command add_defects_command(CLI::App& app);
Command add_matrix_command(CLI::App& app);
Command add_diagnose_command(CLI::App& app);

}  // namespace sim::cli
