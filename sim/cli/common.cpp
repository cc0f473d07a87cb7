/*
 * Shared helpers of the velmora-sim commands: error and usage printing, near-miss suggestions by
 * edit distance, the bin folder and its image names, and the options every run command takes.
 * options_from turns parsed CommonFlags into SystemOptions, checking the backend, the defects, the
 * --trace-program names and the scenario rows against a sorted list of known programs, and throws
 * on the first that fails. make_watch builds the call observer from the trace flags;
 * options.observer then points into that Watch. report_unfired_rows is for after a run, to warn of
 * scenario rows that never fired.
 */
#include "cli/common.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/input_file.hpp"
#include "defects/catalogue.hpp"
#include "host/host_data_folder.hpp"
#include "model/calls.hpp"
#include "judge/scenario_file.hpp"
#include "system/results.hpp"

namespace sim::cli {

namespace {

// Edits (insert, delete, replace) that turn a into b.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  // Levenshtein distance kept in one row: row[j] holds the distance from a's first i characters to
  // b's first j. diagonal keeps the previous row's row[j-1] before it is overwritten. Example:
  // "boto" to "boot" ends at 2, for two substitutions.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      // Deleting a[i-1] (the value above, plus 1), inserting b[j-1] (the value to the left, plus
      // 1), or a match or substitution taken from the diagonal.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string usage_line(const CLI::App& command) {
  // The root app lists its subcommands. A subcommand lists its positional options, with "..."
  // marking one that takes more than one item.
  if (!command.get_parent()) {
    std::string names;
    for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; }))
      names += (names.empty() ? "" : ", ") + sub->get_name();
    return "usage: velmora-sim <command> [options]  (commands: " + names + "; --help)";
  }
  std::string line = "usage: velmora-sim " + command.get_name() + " [options]";
  for (const CLI::Option* option : command.get_options([](const CLI::Option* o) { return o->get_positional(); }))
    line += " " + option->get_name() + (option->get_items_expected_max() > 1 ? "..." : "");
  return line + "  (velmora-sim " + command.get_name() + " --help)";
}

}  // namespace

// The message goes through escaped() and is flushed at once, so it keeps its place among other
// output.
void print_error(const std::string& what) { std::cerr << "velmora-sim: " << escaped(what) << "\n" << std::flush; }

// Returns 2, the usage status listed in kRunExitStatuses.
int usage_error(const CLI::App& command, const std::string& what) {
  print_error(what);
  std::cerr << usage_line(command) << "\n";
  return 2;
}

const char* const kRunExitStatuses =
    "Exit status:\n"
    "  0  every program ended as expected (boot: every verdict holds)\n"
    "  1  a program did not end as expected, or could not be started\n"
    "  2  usage error, or a scenario or manifest at fault; nothing ran\n"
    "  3  the runner failed (a host error, not a program's)\n";

std::string did_you_mean(const std::string& wrong, const std::vector<std::string>& names) {
  std::string best;
  // A suggestion must lie within max(2, length/3) edits: a 6-letter name allows 2 (6/3=2, limit 3,
  // strict <), a 12-letter one allows 4. The strict < keeps the earliest name on a tie.
  std::size_t best_distance = std::max<std::size_t>(2, wrong.size() / 3) + 1;
  for (const std::string& name : names) {
    std::size_t distance = edit_distance(wrong, name);
    if (distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  // Empty when nothing is near enough, so callers append the result unconditionally.
  return best.empty() ? "" : " (did you mean \"" + best + "\"?)";
}

std::string default_bin_dir() {
  std::error_code error;
  // The bin folder is looked for beside the running executable; if /proc/self/exe cannot be read,
  // a relative "bin" is used.
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "bin";
  return (self.parent_path() / "bin").string();
}

std::vector<std::string> image_names(const std::string& bin_dir) {
  std::vector<std::string> names;
  std::error_code error;
  // A missing or unreadable folder yields no names rather than an error, and the loop stops at the
  // first iteration error.
  for (std::filesystem::directory_iterator it(bin_dir, error), end; !error && it != end; it.increment(error))
    if (it->is_regular_file()) names.push_back(it->path().filename().string());
  // Sorted because callers look names up with std::binary_search.
  std::sort(names.begin(), names.end());
  return names;
}

const Manifest& builtin_manifest() {
  // Parsed once on first use and kept for the process, so the pointers builtin_entry returns stay
  // valid.
  static const Manifest manifest = parse_manifest(default_manifest_text());
  return manifest;
}

// Linear search that returns the first entry with that program name, or nullptr when there is
// none.
const ProgramEntry* builtin_entry(const std::string& program) {
  for (const ProgramEntry& entry : builtin_manifest().programs)
    if (entry.program == program) return &entry;
  return nullptr;
}

std::string read_file(const std::string& path) { return read_input(path); }

CLI::Validator input_file() {
  // An empty string passes the check, so "-" (standard input) is accepted without being a file;
  // every other path must be an existing file.
  return CLI::Validator(
      [](std::string& path) { return path == "-" ? std::string() : CLI::ExistingFile(path); }, "FILE");
}

void add_shard_option(CLI::App& command, std::string& shard) {
  command.add_option("--shard", shard,
                     "make only part K of N of the work (default: TEST_SHARD_INDEX from 0 and TEST_TOTAL_SHARDS, "
                     "else all of it)");
}

// An explicit --shard wins, else the environment's shard, else the default Shard{}. A parse error
// from either becomes a UsageError.
Shard shard_option(const std::string& shard) {
  try {
    if (!shard.empty()) return parse_shard(shard);
    return shard_from_environment().value_or(Shard{});
  } catch (const ShardError& error) {
    throw UsageError(error.what());
  }
}

// more adds command-specific choices to the names CLI11 accepts and to the help text, each shown
// with its description. backend_factory itself throws for them.
void add_backend_option(CLI::App& command, std::string& backend,
                        const std::vector<std::pair<std::string, std::string>>& more) {
  std::string names;
  std::vector<std::string> allowed = runner_backends();
  for (const std::string& name : allowed) names += (names.empty() ? "" : ", ") + name;
  for (const auto& [name, what] : more) {
    names += ", " + name + " (" + what + ")";
    allowed.push_back(name);
  }
  command.add_option("--backend", backend,
                     "how calls are intercepted: " + names + " (default: $VELMORA_BACKEND, else trap)")
      ->check(CLI::IsMember(allowed));
}

// Rejects a name outside runner_backends() as a UsageError with a suggestion, before
// backend_factory would throw a RunnerError for it. The message names VELMORA_BACKEND.
void check_backend_name(const std::string& backend) {
  const std::vector<std::string>& names = runner_backends();
  if (std::find(names.begin(), names.end(), backend) != names.end()) return;
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  throw UsageError("VELMORA_BACKEND=" + backend + " names no backend" + did_you_mean(backend, names) +
                   "; the backends: " + list);
}

// Every name is checked first, so the first unknown one is reported with a suggestion from the
// catalogue before defects_from_names sees any.
Defects defects_by_names(const std::vector<std::string>& names) {
  std::vector<std::string> known;
  for (const DefectInfo& info : defect_catalogue()) known.emplace_back(info.name);
  for (const std::string& name : names)
    if (!defect_by_name(name))
      throw UsageError("--defect: no defect named \"" + name + "\"" + did_you_mean(name, known) +
                       " (velmora-sim defects lists them)");
  return defects_from_names(names);
}

void check_manifest_programs(const Manifest& manifest, const std::string& bin_dir) {
  std::vector<std::string> names = image_names(bin_dir);
  for (std::size_t i = 0; i < manifest.programs.size(); ++i) {
    const ProgramEntry& entry = manifest.programs[i];
    const auto& expect = entry.expect;
    // An entry expected not to start is exempt, so its program may be missing.
    if (expect && expect->end && expect->end->kind == End::Kind::not_started) continue;
    std::string where = "manifest entry " + std::to_string(i + 1) + ": ";
    // A name with a slash is a path checked on the host filesystem. A bare name must be one of the
    // bin folder's images, found by binary search in the sorted list. Entries are numbered from 1
    // in the message.
    if (entry.program.find('/') != std::string::npos) {
      std::error_code error;
      if (!std::filesystem::exists(entry.program, error))
        throw UsageError(where + "no file " + entry.program);
      continue;
    }
    if (!std::binary_search(names.begin(), names.end(), entry.program))
      throw UsageError(where + "no program named \"" + entry.program + "\" in " + bin_dir +
                       did_you_mean(entry.program, names));
  }
}

// mkdtemp replaces the XXXXXX in place and creates the folder with owner-only access, so pattern
// holds the real path afterwards.
TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-data-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary data folder in " + pattern);
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  // Removal errors are swallowed so that the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// All options write into flags, which must outlive parsing. The trace lists also split on commas.
// --defect takes one value per occurrence, so several defects need the flag repeated.
void add_common(CLI::App& command, CommonFlags& flags) {
  add_backend_option(command, flags.backend);
  command.add_option("--bin-dir", flags.bin_dir, "folder of the system's program images")
      ->check(CLI::ExistingDirectory);
  command.add_option("--scenario", flags.scenario_file, "JSON file of injected answers (- for standard input)")
      ->check(input_file());
  command.add_flag("--wait-for-data-dir", flags.wait_for_data_dir,
                   "wait while another velmora-sim uses the data folder, rather than refuse to start");
  command.add_option("--net-echo-port", flags.net_echo_port,
                     "forward the echo peer's datagrams to a UDP echo server on 127.0.0.1 at this port")
      ->check(CLI::Range(1, 65535));
  command.add_flag("--trace", flags.trace, "print every call with its arguments and result (on stderr)");
  command.add_option("--trace-program", flags.trace_programs,
                     "trace only this program (repeat or separate by commas); !name hides one")
      ->delimiter(',');
  command.add_option("--trace-call", flags.trace_calls,
                     "trace only this call (repeat or separate by commas); !name hides one; \"polls\" are yield_now "
                     "and receives that found nothing, so --trace-call '!polls' hides idle polling")
      ->delimiter(',');
  command.add_option("--trace-file", flags.trace_file, "write the trace to this file instead of stderr");
  command.add_option("--trace-time", flags.trace_time, "stamp each trace line: relative (seconds since start) or absolute")
      ->check(CLI::IsMember({"relative", "absolute"}));
  command.add_flag("--trace-durations", flags.trace_durations, "end each trace line with the call's time <seconds>");
  command.add_option("--string-limit", flags.string_limit, "bytes of a buffer shown in a trace line (default 64)")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
  command.add_flag("--stats", flags.stats, "print calls, stack high-water mark and run time per program");
  command.add_option("--junit", flags.junit_file, "write the results as JUnit XML to this file");
  command.add_option("--json", flags.json_file, "write the results as JSON to this file");
  command.add_flag("--tap", flags.tap, "print the results as TAP on stdout (console lines become comments)");
  command.add_flag("--quiet", flags.quiet, "print only the consoles of programs that failed, at the end");
  command.add_option("--ticks-per-second", flags.ticks_per_second, "rate of uptime_ticks")
      ->check(CLI::Range(u64{1}, u64{1'000'000'000}));
  command.add_option("--defect", flags.defects, "run a kernel with this defect (velmora-sim defects lists them)")
      ->allow_extra_args(false);
}

namespace {

void check_scenario_programs(const Scenario& scenario, const std::vector<std::string>& known) {
  for (std::size_t i = 0; i < scenario.rows().size(); ++i) {
    const std::string& program = scenario.rows()[i].program;
    // Rows without a program name are not checked.
    if (!program.empty() && !std::binary_search(known.begin(), known.end(), program))
      throw UsageError("scenario row " + std::to_string(i + 1) + ": no program named \"" + program + "\"" +
                       did_you_mean(program, known));
  }
}

// --trace-program names (each may be "!name") must be programs that can run.
void check_trace_programs(const std::vector<std::string>& programs, const std::vector<std::string>& known) {
  for (std::string name : programs) {
    // A leading ! only hides the program, so the name after it must still be known.
    if (name.starts_with("!")) name.erase(0, 1);
    if (!std::binary_search(known.begin(), known.end(), name))
      throw UsageError("--trace-program: no program named \"" + name + "\"" + did_you_mean(name, known));
  }
}

}  // namespace

void report_unfired_rows(const SystemRun& run) {
  for (std::size_t i = 0; i < run.scenario.rows().size(); ++i) {
    // Only rows whose fired count is zero are reported, on stderr, as a warning rather than an
    // error.
    if (run.scenario.fired(i) > 0) continue;
    const Injection& row = run.scenario.rows()[i];
    auto info = call_info(row.call);
    // A call number with no CallInfo is shown as its number.
    std::string call = info ? std::string(info->name) : "call " + std::to_string(row.call);
    print_error("scenario row " + std::to_string(i + 1) + " (" + call +
                (row.program.empty() ? "" : " of " + row.program) + ") never fired");
  }
}

std::unique_ptr<Watch> make_watch(const CommonFlags& flags) {
  auto watch = std::make_unique<Watch>();
  TraceSettings settings;
  // Any trace-shaping flag turns tracing on, so for example --trace-call alone still prints to
  // stderr.
  bool trace = flags.trace || !flags.trace_programs.empty() || !flags.trace_calls.empty() ||
               !flags.trace_file.empty() || !flags.trace_time.empty() || flags.trace_durations;
  if (trace) settings.out = &std::cerr;
  if (!flags.trace_file.empty()) {
    // Not a wait for a FIFO nobody reads: opened without blocking first.
    int probe = ::open(flags.trace_file.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (probe < 0)
      throw UsageError("cannot write the trace file " + flags.trace_file + ": " +
                       (errno == ENXIO ? "a FIFO that nobody reads" : std::strerror(errno)));
    ::close(probe);
    // Opened into watch->file, so the stream lives as long as the Watch whose CallWatch writes to
    // it.
    watch->file.open(flags.trace_file, std::ios::trunc);
    if (!watch->file) throw UsageError("cannot write the trace file " + flags.trace_file);
    settings.out = &watch->file;
  }
  try {
    // check_call_filter throws invalid_argument carrying the unknown name. The suggestions also
    // offer the pseudo-name polls.
    check_call_filter(flags.trace_calls);
  } catch (const std::invalid_argument& wrong) {
    std::vector<std::string> names{"polls"};
    for (const CallInfo& info : all_calls()) names.emplace_back(info.name);
    throw UsageError("--trace-call: no call named \"" + std::string(wrong.what()) + "\"" +
                     did_you_mean(wrong.what(), names));
  }
  settings.programs = flags.trace_programs;
  settings.calls = flags.trace_calls;
  if (flags.trace_time == "relative") settings.time = TraceSettings::Time::relative;
  if (flags.trace_time == "absolute") settings.time = TraceSettings::Time::absolute;
  settings.durations = flags.trace_durations;
  settings.string_limit = flags.string_limit;
  watch->calls = std::make_unique<CallWatch>(settings);
  return watch;
}

SystemOptions options_from(const CommonFlags& flags, const ProgramSettings& settings,
                           const std::vector<std::string>& programs, Watch& watch) {
  SystemOptions options;
  check_backend_name(flags.backend);
  options.runner = backend_factory(flags.backend);
  options.bin_dir = flags.bin_dir.empty() ? default_bin_dir() : flags.bin_dir;
  options.child_settings = settings;
  options.data_dir = flags.data_dir;
  options.wait_for_data_dir = flags.wait_for_data_dir;
  options.ticks_per_second = flags.ticks_per_second;
  // Port 0 means the flag was not given, since the option's check allows only 1 to 65535;
  // options.network then keeps its default.
  if (flags.net_echo_port != 0) options.network = NetworkSettings{true, flags.net_echo_port};
  options.observer = watch.calls.get();
  options.defects = defects_by_names(flags.defects);
  std::vector<std::string> known = image_names(options.bin_dir);
  // The known programs are the bin folder's images plus the run's own programs under
  // program_name(), so an entry given by path can be traced or named in a scenario. The list is
  // sorted again for binary_search.
  for (const std::string& program : programs) known.push_back(program_name(program));
  std::sort(known.begin(), known.end());
  check_trace_programs(flags.trace_programs, known);
  if (!flags.scenario_file.empty()) {
    // Parsed here so that its rows can be checked against the same known list.
    options.scenario = parse_scenario(read_file(flags.scenario_file));
    check_scenario_programs(options.scenario, known);
  }
  return options;
}

SystemConsole::Sink live_console(std::ostream* out) {
  // A null stream gives a sink that drops every line. Otherwise each line is tagged and flushed at
  // once, so the console reads live.
  if (!out) return [](const ConsoleLine&) {};
  return [out](const ConsoleLine& line) { *out << tagged(line) << "\n" << std::flush; };
}

}  // namespace sim::cli
