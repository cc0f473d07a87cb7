#include "cli/common.hpp"

#include <algorithm>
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
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string usage_line(const CLI::App& command) {
  if (!command.get_parent()) return "usage: velmora-sim <command> [options]  (commands: run, boot, list, fuzz; --help)";
  std::string line = "usage: velmora-sim " + command.get_name() + " [options]";
  for (const CLI::Option* option : command.get_options([](const CLI::Option* o) { return o->get_positional(); }))
    line += " " + option->get_name() + (option->get_items_expected_max() > 1 ? "..." : "");
  return line + "  (velmora-sim " + command.get_name() + " --help)";
}

}  // namespace

int usage_error(const CLI::App& command, const std::string& what) {
  std::cerr << "velmora-sim: " << what << "\n" << usage_line(command) << "\n";
  return 2;
}

std::string did_you_mean(const std::string& wrong, const std::vector<std::string>& names) {
  std::string best;
  std::size_t best_distance = std::max<std::size_t>(2, wrong.size() / 3) + 1;
  for (const std::string& name : names) {
    std::size_t distance = edit_distance(wrong, name);
    if (distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  return best.empty() ? "" : " (did you mean \"" + best + "\"?)";
}

std::string default_bin_dir() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "bin";
  return (self.parent_path() / "bin").string();
}

std::vector<std::string> image_names(const std::string& bin_dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(bin_dir, error), end; !error && it != end; it.increment(error))
    if (it->is_regular_file()) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const Manifest& builtin_manifest() {
  static const Manifest manifest = parse_manifest(default_manifest_text());
  return manifest;
}

const ProgramEntry* builtin_entry(const std::string& program) {
  for (const ProgramEntry& entry : builtin_manifest().programs)
    if (entry.program == program) return &entry;
  return nullptr;
}

std::string read_file(const std::string& path) { return read_regular_file(path); }

void add_backend_option(CLI::App& command, std::string& backend) {
  std::string names;
  for (const std::string& name : runner_backends()) names += (names.empty() ? "" : ", ") + name;
  command.add_option("--backend", backend,
                     "how calls are intercepted: " + names + " (default: $VELMORA_BACKEND, else ptrace)")
      ->check(CLI::IsMember(runner_backends()));
}

void add_common(CLI::App& command, CommonFlags& flags) {
  add_backend_option(command, flags.backend);
  command.add_option("--bin-dir", flags.bin_dir, "folder of the system's program images")
      ->check(CLI::ExistingDirectory);
  command.add_option("--scenario", flags.scenario_file, "JSON file of injected answers")->check(CLI::ExistingFile);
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

void check_scenario_programs(const Scenario& scenario, std::vector<std::string> known) {
  std::sort(known.begin(), known.end());
  for (std::size_t i = 0; i < scenario.rows().size(); ++i) {
    const std::string& program = scenario.rows()[i].program;
    if (!program.empty() && !std::binary_search(known.begin(), known.end(), program))
      throw UsageError("scenario row " + std::to_string(i + 1) + ": no program named \"" + program + "\"" +
                       did_you_mean(program, known));
  }
}

}  // namespace

void report_unfired_rows(const SystemRun& run) {
  for (std::size_t i = 0; i < run.scenario.rows().size(); ++i) {
    if (run.scenario.fired(i) > 0) continue;
    const Injection& row = run.scenario.rows()[i];
    auto info = call_info(row.call);
    std::string call = info ? std::string(info->name) : "call " + std::to_string(row.call);
    std::cerr << "velmora-sim: scenario row " << (i + 1) << " (" << call
              << (row.program.empty() ? "" : " of " + row.program) << ") never fired\n";
  }
}

std::unique_ptr<Watch> make_watch(const CommonFlags& flags) {
  auto watch = std::make_unique<Watch>();
  TraceSettings settings;
  bool trace = flags.trace || !flags.trace_programs.empty() || !flags.trace_calls.empty() ||
               !flags.trace_file.empty() || !flags.trace_time.empty() || flags.trace_durations;
  if (trace) settings.out = &std::cerr;
  if (!flags.trace_file.empty()) {
    watch->file.open(flags.trace_file, std::ios::trunc);
    if (!watch->file) throw UsageError("cannot write the trace file " + flags.trace_file);
    settings.out = &watch->file;
  }
  try {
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
  options.runner = backend_factory(flags.backend);
  options.bin_dir = flags.bin_dir.empty() ? default_bin_dir() : flags.bin_dir;
  options.child_settings = settings;
  options.data_dir = flags.data_dir;
  options.wait_for_data_dir = flags.wait_for_data_dir;
  options.ticks_per_second = flags.ticks_per_second;
  if (flags.net_echo_port != 0) options.network = NetworkSettings{true, flags.net_echo_port};
  options.observer = watch.calls.get();
  options.defects = defects_from_names(flags.defects);
  if (!flags.scenario_file.empty()) {
    options.scenario = parse_scenario(read_file(flags.scenario_file));
    std::vector<std::string> known = image_names(options.bin_dir);
    for (const std::string& program : programs) known.push_back(program_name(program));
    check_scenario_programs(options.scenario, known);
  }
  if (flags.quiet)
    options.console_sink = [](const ConsoleLine&) {};
  else if (flags.tap)
    options.console_sink = [](const ConsoleLine& line) { std::cout << "# " << tagged(line) << "\n" << std::flush; };
  else
    options.console_sink = [](const ConsoleLine& line) { std::cout << tagged(line) << "\n" << std::flush; };
  return options;
}

void write_results(const CommonFlags& flags, const std::string& suite, const std::vector<ProgramCase>& cases,
                   double wall_seconds) {
  auto write = [](const std::string& path, const std::function<void(std::ostream&)>& body) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) body(out);
    if (!out) throw std::runtime_error("cannot write " + path);
  };
  if (!flags.junit_file.empty())
    write(flags.junit_file, [&](std::ostream& out) { write_junit(out, suite, cases, wall_seconds); });
  if (!flags.json_file.empty())
    write(flags.json_file, [&](std::ostream& out) { write_json(out, suite, cases, wall_seconds); });
  if (flags.tap) write_tap(std::cout, cases);
}

}  // namespace sim::cli
