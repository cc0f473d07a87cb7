// What the velmora-sim commands share: the flags of a system run, where the
// images are, reading input files, usage errors, and turning flags into
// SystemOptions. Each command lives in <command>_command.cpp and registers
// its own subcommand; main.cpp only builds the app and dispatches.
#pragma once

#include <CLI/CLI.hpp>

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/backends.hpp"
#include "system/call_watch.hpp"
#include "system/report.hpp"
#include "system/system.hpp"

namespace sim::cli {

struct CommonFlags {
  std::string backend = default_backend();
  std::string bin_dir;
  std::string scenario_file;
  std::string data_dir;
  bool wait_for_data_dir = false;
  bool trace = false;
  std::vector<std::string> trace_programs;  // "name" or "!name"
  std::vector<std::string> trace_calls;     // "name", "!name", "polls", "!polls"
  std::string trace_file;
  std::string trace_time;  // "", "relative" or "absolute"
  bool trace_durations = false;
  std::size_t string_limit = 64;
  bool stats = false;
  u64 ticks_per_second = kDefaultTicksPerSecond;
  std::uint16_t net_echo_port = 0;  // 0: the simulated echo peer
  std::vector<std::string> defects;  // kernel defects by catalogue name
  std::string junit_file;  // results as JUnit XML
  std::string json_file;   // results as JSON
  bool tap = false;        // results as TAP on stdout; console lines become comments
  bool quiet = false;      // only failing programs' consoles, at the end
};

// A mistake in how velmora-sim was called: exit status 2, with the usage
// line of the command.
class UsageError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Prints "velmora-sim: <what>" and the command's usage line on stderr;
// answers the exit status of a usage error, 2.
int usage_error(const CLI::App& command, const std::string& what);

// " (did you mean \"mirror\"?)" for the closest of the names within a few
// edits, else "".
std::string did_you_mean(const std::string& wrong, const std::vector<std::string>& names);

// Images live beside the executable: <build>/velmora-sim and <build>/bin/.
std::string default_bin_dir();

// The names of the images in a bin folder, sorted.
std::vector<std::string> image_names(const std::string& bin_dir);

// The built-in system manifest, parsed once.
const Manifest& builtin_manifest();
// Its entry for a program name, or nothing.
const ProgramEntry* builtin_entry(const std::string& program);

std::string read_file(const std::string& path);

// --backend NAME, one of runner_backends().
void add_backend_option(CLI::App& command, std::string& backend);

// The flags every system-running command takes.
void add_common(CLI::App& command, CommonFlags& flags);

// The trace file and the call watch of a run, alive as long as the run.
struct Watch {
  std::ofstream file;
  std::unique_ptr<CallWatch> calls;
};
std::unique_ptr<Watch> make_watch(const CommonFlags& flags);

// The scenario's rows may name only these programs (the images of the bin
// folder and the programs of the run).
SystemOptions options_from(const CommonFlags& flags, const ProgramSettings& settings,
                           const std::vector<std::string>& programs, Watch& watch);

// "velmora-sim: scenario row 2 (fs_read) never fired" on stderr, per row.
void report_unfired_rows(const SystemRun& run);

// Writes the result files the flags ask for, and TAP on stdout.
void write_results(const CommonFlags& flags, const std::string& suite, const std::vector<ProgramCase>& cases,
                   double wall_seconds);

// A registered command: after parsing, `run` is called when its subcommand
// was given and answers the exit status.
struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

Command add_run_command(CLI::App& app);
Command add_boot_command(CLI::App& app);
Command add_list_command(CLI::App& app);
Command add_fuzz_command(CLI::App& app);
Command add_defects_command(CLI::App& app);
Command add_matrix_command(CLI::App& app);
Command add_diagnose_command(CLI::App& app);

}  // namespace sim::cli
