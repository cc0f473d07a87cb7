// What the velmora-sim commands share: the flags of a system run, where the
// images are, reading input files, usage errors, and turning flags into
// SystemOptions. Each command lives in <command>_command.cpp and registers
// its own subcommand; main.cpp only builds the app and dispatches.
//
// Every mistake in how velmora-sim was called is found before anything
// runs and answers exit status 2, whether it came by a flag, the
// environment or a file; a misspelt name gets a suggestion. Whatever the
// caller supplied is shown escaped (escaped(), model/console.hpp).
#pragma once

#include <CLI/CLI.hpp>

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/backends.hpp"
#include "defects/defects.hpp"
#include "system/call_watch.hpp"
#include "system/report.hpp"
#include "system/shard.hpp"
#include "defects/matrix.hpp"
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

// Prints "velmora-sim: <what>" on stderr, escaped.
void print_error(const std::string& what);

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

// An input file's bytes (a manifest, a scenario, a log), read with a bound;
// "-" reads standard input (input_file.hpp).
std::string read_file(const std::string& path);

// An input file option's check: an existing file, or "-" for standard input.
CLI::Validator input_file();

// --backend NAME, one of runner_backends().
// `more`: further names the command takes, each with what it means.
void add_backend_option(CLI::App& command, std::string& backend,
                        const std::vector<std::pair<std::string, std::string>>& more = {});
// A backend that got past the flag's check came from VELMORA_BACKEND: a
// usage error when it names no backend.
void check_backend_name(const std::string& backend);

// The defects of --defect by name; a usage error, with a suggestion, for a
// name the catalogue does not hold.
Defects defects_by_names(const std::vector<std::string>& names);

// Every program a manifest starts names an image of bin_dir (or, with a
// "/", an existing file), unless it is expected not to start.
void check_manifest_programs(const Manifest& manifest, const std::string& bin_dir);

// A temporary /data that is gone when the run is.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// --shard K/N, and the shard it names (else the environment's, else the
// whole); a shard named wrongly is a usage error.
void add_shard_option(CLI::App& command, std::string& shard);
Shard shard_option(const std::string& shard);

// The flags every system-running command takes.
void add_common(CLI::App& command, CommonFlags& flags);

// The trace file and the call watch of a run, alive as long as the run.
struct Watch {
  std::ofstream file;
  std::unique_ptr<CallWatch> calls;
};
std::unique_ptr<Watch> make_watch(const CommonFlags& flags);

// The scenario's rows and --trace-program may name only these programs
// (the images of the bin folder and the programs of the run).
SystemOptions options_from(const CommonFlags& flags, const ProgramSettings& settings,
                           const std::vector<std::string>& programs, Watch& watch);

// The live console: each line tagged and escaped onto `out`; nowhere when
// it is null (--quiet).
SystemConsole::Sink live_console(std::ostream* out);

// "velmora-sim: scenario row 2 (fs_read) never fired" on stderr, per row.
void report_unfired_rows(const SystemRun& run);

// A registered command: after parsing, `run` is called when its subcommand
// was given and answers the exit status.
struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

// The exit statuses of the commands that run programs (run, boot), for
// their --help.
extern const char* const kRunExitStatuses;

Command add_run_command(CLI::App& app);
Command add_merge_command(CLI::App& app);

// Prints the matrix's table, writes its JSON and Markdown where asked and
// answers the matrix command's exit status (shared with merge).
int report_matrix(const Matrix& matrix, const std::string& json_file, const std::string& markdown_file);
Command add_boot_command(CLI::App& app);
Command add_list_command(CLI::App& app);
Command add_fuzz_command(CLI::App& app);
Command add_defects_command(CLI::App& app);
Command add_matrix_command(CLI::App& app);
Command add_diagnose_command(CLI::App& app);

}  // namespace sim::cli
