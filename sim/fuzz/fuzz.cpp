#include "fuzz/fuzz.hpp"

#include "system/call_watch.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "backends/backends.hpp"
#include "fuzz/answers.hpp"
#include "fuzz/campaign.hpp"
#include "fuzz/oracles.hpp"
#include "model/calls.hpp"
#include "model/console.hpp"
#include "model/kernel.hpp"
#include "judge/manifest.hpp"
#include "model/memory_folder.hpp"
#include "model/scenario.hpp"
#include "model/text.hpp"
#include "programs/sheets.hpp"
#include "qemu/vm.hpp"
#include "runner/runner.hpp"
#include "system/system.hpp"
#include "system/workers.hpp"

#ifndef VELMORA_PROGRAMS
#error "VELMORA_PROGRAMS: the built programs, comma-separated, come from the build"
#endif

namespace sim::fuzz {

namespace {

namespace fs = std::filesystem;

// The profile of a program in the default boot (ordinary when absent).
Profile manifest_profile(const std::string& program) {
  const Sheet* sheet = find_sheet(program);
  return sheet && sheet->boot ? sheet->boot->profile : Profile::ordinary;
}

// A child (heir) is started as its parent starts it: holding the kinds of
// the mask its sheet gives.
Process& admit(Kernel& kernel, const std::string& program) {
  const Sheet* sheet = find_sheet(program);
  if (sheet && sheet->started_by)
    return kernel.admit(program, Rights::of(Profile::child), 0, CapSet::with_kinds(sheet->started_by->mask));
  return kernel.admit(program, Rights::of(manifest_profile(program)));
}

// A fresh data folder, removed with everything in it at the end of the run.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "velmora-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary data folder");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The run's trace, kept at its first and last kEdge lines: enough to see how
// a run began and how it ended, whatever a polling peer adds in between.
class EdgeLines : public std::streambuf {
 public:
  static constexpr std::size_t kEdge = 150;

  std::vector<std::string> lines() const {
    std::vector<std::string> out(head_.begin(), head_.end());
    if (skipped_ != 0) out.push_back("... " + std::to_string(skipped_) + " lines ...");
    out.insert(out.end(), tail_.begin(), tail_.end());
    if (!line_.empty()) out.push_back(line_);
    return out;
  }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    if (c != '\n') {
      line_ += char(c);
      return c;
    }
    if (head_.size() < kEdge) {
      head_.push_back(std::move(line_));
    } else {
      tail_.push_back(std::move(line_));
      if (tail_.size() > kEdge) {
        tail_.pop_front();
        ++skipped_;
      }
    }
    line_.clear();
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    for (std::streamsize i = 0; i < count; ++i) overflow(std::uint8_t(text[i]));
    return count;
  }

 private:
  std::vector<std::string> head_;
  std::deque<std::string> tail_;
  std::string line_;
  u64 skipped_ = 0;
};

struct RunResult {
  std::string console;
  End end;
  std::vector<std::string> log;
  std::string parameters;
  std::vector<Injection> answers;  // as the program got them, replayable
  u64 calls = 0;  // of the fuzzed program
};

RunResult run_once(const FuzzOptions& options, const std::string& program, u64 run) {
  ManualClock clock;
  FuzzAnswerer answerer(options.seed, program, run, options.call_budget, clock);
  Kernel kernel(clock);
  kernel.caps = Caps(answerer.handle_source());
  kernel.file_store.emplace(std::make_shared<MemoryFolder>(), images_in(options.bin_dir));
  if (answerer.user_note()) {
    StoreRights writer;
    writer.may_write = true;
    kernel.file_store->fs_write(writer, "/data/user-note", *answerer.user_note());
  }
  EdgeLines kept;
  std::ostream log(&kept);
  TraceSettings trace;
  trace.out = &log;
  CallWatch watch(trace);
  kernel.set_observer(&watch);
  answerer.set_log(&log);
  kernel.set_answerer(&answerer);

  ProgramSettings settings;
  settings.time_limit_seconds = options.time_limit_seconds;
  const RunnerFactory& factory = runner_for(options, program);
  if (!factory) throw std::invalid_argument("fuzzing needs a runner factory");
  std::unique_ptr<Runner> chosen = factory.make(kernel, options.bin_dir, settings);
  Runner& runner = *chosen;
  kernel.set_launcher(&runner);
  Process& process = admit(kernel, program);
  u64 pid = process.pid;
  answerer.set_target(pid);
  // An image that cannot start is no run to fuzz.
  if (!runner.start(process, options.bin_dir + "/" + program, settings))
    throw std::runtime_error(program + ": " + process.end.describe());
  if (auto peer = peer_of(program)) {
    Process& other = admit(kernel, *peer);
    if (!runner.start(other, options.bin_dir + "/" + *peer, settings))
      throw std::runtime_error(*peer + ": " + other.end.describe());
  }
  runner.run([&] { return !kernel.find(pid)->alive(); });
  runner.stop_all();

  const Process& ended = *kernel.find(pid);
  std::string console = ended.console;
  if (ended.console_dropped != 0) console += "\n(" + std::to_string(ended.console_dropped) + " bytes dropped)";
  return {console, ended.end, kept.lines(), answerer.describe(), answerer.answers(), answerer.calls_seen()};
}

std::string number_text(double value) {
  char text[64];
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end);
}

std::string transcript(const std::string& console) {
  std::vector<std::uint8_t> bytes(console.begin(), console.end());
  return quoted(bytes, 4096);
}

void print_log(std::ostream& out, const std::vector<std::string>& log) {
  for (const std::string& line : log) out << "    " << line << "\n";
}

// The answers of a run as a scenario (sim/model/scenario.hpp).
nlohmann::json scenario_of(const std::vector<Injection>& rows) {
  nlohmann::json inject = nlohmann::json::array();
  for (const Injection& row : rows) {
    nlohmann::json entry;
    entry["program"] = row.program;
    auto info = call_info(row.call);
    if (info)
      entry["call"] = std::string(info->name);
    else
      entry["call"] = row.call;
    if (row.nth) entry["nth"] = *row.nth;
    if (auto name = error_name(row.result))
      entry["result"] = std::string(*name);
    else if (is_error(row.result))
      entry["result"] = static_cast<std::int64_t>(row.result);
    else
      entry["result"] = row.result;
    if (row.bytes) {
      static constexpr char kDigits[] = "0123456789abcdef";
      std::string hex;
      for (std::uint8_t byte : *row.bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
      }
      entry["hex"] = hex;
    }
    if (row.carry_out) entry["carry_out"] = true;
    inject.push_back(entry);
  }
  return nlohmann::json{{"inject", inject}};
}

// Writes the scenario and answers the command that replays it.
std::string write_scenario(const FuzzOptions& options, const std::string& program, u64 run,
                           const RunResult& result) {
  fs::create_directories(options.scenario_dir);
  fs::path path = fs::path(options.scenario_dir) /
                  (program + "-seed" + std::to_string(options.seed) + "-run" + std::to_string(run) + ".json");
  std::ofstream file(path);
  file << scenario_of(result.answers).dump(2) << "\n";
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
  std::string command = shell_word(options.command) + " run --scenario " + shell_word(fs::absolute(path).string()) +
                        " --trace --bin-dir " + shell_word(options.bin_dir);
  Profile profile = manifest_profile(program);
  if (profile != Profile::ordinary && profile != Profile::service)
    command += " --profile " + std::string(profile_name(profile));
  command += " " + shell_word(program);
  if (auto peer = peer_of(program)) command += " " + *peer;
  return command;
}

void print_finding(std::ostream& out, const FuzzOptions& options, const std::string& program, u64 run,
                   const RunResult& result, const std::string& problem) {
  out << "FINDING " << escaped(program) << " seed " << options.seed << " run " << run << ": " << escaped(problem)
      << "\n"
      << "  replay: " << replay_command(options, program, run) << "\n";
  if (!options.scenario_dir.empty())
    out << "  as a scenario: " << write_scenario(options, program, run, result) << "\n";
  out << "  answers: " << result.parameters << "\n"
      << "  end: " << result.end.describe() << "\n"
      << "  transcript:\n    " << transcript(result.console) << "\n  calls:\n";
  print_log(out, result.log);
}

// Names joined by ", ".
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// "4 min 10 s", "12 s": a duration to read at a glance.
std::string duration_text(double seconds) {
  auto whole = static_cast<u64>(seconds + 0.5);
  if (whole < 60) return std::to_string(whole) + " s";
  if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
}

// Runs done and the time left, on its own stream: every few seconds a line,
// or on a terminal one line rewritten in place. The estimate is the mean
// time of the runs so far times the runs still to come.
class Progress {
 public:
  Progress(const FuzzOptions& options, u64 total) : options_(options), total_(total) {}

  void update(u64 done) {
    if (!options_.progress) return;
    auto now = std::chrono::steady_clock::now();
    bool due = options_.progress_in_place ? now - shown_ >= std::chrono::milliseconds(200)
                                          : now - shown_ >= std::chrono::seconds(10);
    if (!due) return;
    shown_ = now;
    const u64 total = std::max(done, total_);
    double spent = std::chrono::duration<double>(now - started_).count();
    std::string line = "fuzz: " + std::to_string(done) + " of " + std::to_string(total) + " runs, " +
                       duration_text(spent) + " so far";
    if (done > 0 && done < total)
      line += ", about " + duration_text(spent / double(done) * double(total - done)) + " left";
    *options_.progress << (options_.progress_in_place ? "\r\033[K" : "") << line
                       << (options_.progress_in_place ? "" : "\n") << std::flush;
  }
  void clear() {
    if (options_.progress && options_.progress_in_place) *options_.progress << "\r\033[K" << std::flush;
  }

 private:
  const FuzzOptions& options_;
  u64 total_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point shown_ = started_;  // the first line once there is a rate to go by
};

void check_programs(const FuzzOptions& options, const std::vector<std::string>& programs) {
  std::vector<std::string> missing;
  for (const std::string& program : programs)
    if (!has_oracle(program)) missing.push_back(program);
  if (!missing.empty())
    throw std::runtime_error("no sheet for " + joined(missing) +
                             ", so no run of it can be judged (each program needs user/<program>/sheet.json)");
  for (const std::string& program : programs) {
    std::vector<std::string> images = {program};
    if (auto peer = peer_of(program)) images.push_back(*peer);
    for (const std::string& image : images)
      if (!fs::is_regular_file(fs::path(options.bin_dir) / image))
        throw std::runtime_error("no image " + image + " in " + options.bin_dir);
  }
}

// One run as the report shows it: the verbose line (and, replayed alone,
// the transcript and calls) and the finding, if any.
UnitResult run_unit(const FuzzOptions& options, const std::string& program, u64 run) {
  auto began = std::chrono::steady_clock::now();
  RunResult result = run_once(options, program, run);
  UnitResult unit;
  unit.program = program;
  unit.run = run;
  unit.outcome = outcome_label(result.console, result.end);
  unit.calls = result.calls;
  unit.problem = judge_run(program, result.console, result.end);
  std::ostringstream text;
  if (options.show_every_run) {
    text << escaped(program) << " run " << run << " (" << result.parameters << "): " << result.end.describe() << "\n";
    if (options.only_run && !unit.problem) {
      text << "  transcript: " << transcript(result.console) << "\n  calls:\n";
      print_log(text, result.log);
      if (!options.scenario_dir.empty())
        text << "  as a scenario: " << write_scenario(options, program, run, result) << "\n";
    }
  }
  if (unit.problem) print_finding(text, options, program, run, result, *unit.problem);
  unit.text = text.str();
  unit.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return unit;
}

Campaign campaign_of(const FuzzOptions& options, const std::vector<std::string>& programs) {
  return Campaign{options.seed,
                  options.runs,
                  options.only_run,
                  options.call_budget,
                  options.time_limit_seconds,
                  options.auto_backend ? std::string("auto") : options.runner.name,
                  programs};
}

// Runs the units, options.jobs at a time, with progress on its own stream;
// answers their results in the order given.
class UnitRunner {
 public:
  UnitRunner(const FuzzOptions& options, u64 expected) : options_(options), progress_(options, expected) {}
  ~UnitRunner() { progress_.clear(); }
  UnitRunner(const UnitRunner&) = delete;
  UnitRunner& operator=(const UnitRunner&) = delete;

  // Under the backend chosen per program, the runs on qemu go options.jobs
  // at a time, and those kept on trap (programs that compute more than they
  // call) twice as many: a job is a machine beside its host side, two CPUs.
  std::vector<UnitResult> run(const std::vector<std::pair<std::string, u64>>& units) {
    if (!options_.auto_backend) return run(units, options_.jobs);
    auto emulated = [&](const std::pair<std::string, u64>& unit) {
      return runner_for(options_, unit.first).name == "qemu";
    };
    std::vector<std::pair<std::string, u64>> on_qemu, on_trap;
    for (const auto& unit : units) (emulated(unit) ? on_qemu : on_trap).push_back(unit);
    std::vector<UnitResult> from_qemu = run(on_qemu, options_.jobs);
    std::vector<UnitResult> from_trap = run(on_trap, options_.jobs * 2);
    // Back in the order given.
    std::vector<UnitResult> results;
    std::size_t q = 0, t = 0;
    for (const auto& unit : units) results.push_back(std::move(emulated(unit) ? from_qemu[q++] : from_trap[t++]));
    return results;
  }

 private:
  std::vector<UnitResult> run(const std::vector<std::pair<std::string, u64>>& units, unsigned jobs) {
    if (units.empty()) return {};
    std::vector<std::string> texts = run_in_workers(
        units.size(), jobs,
        [&](std::size_t i) { return unit_json(run_unit(options_, units[i].first, units[i].second)); },
        [&](std::size_t finished) { progress_.update(done_ + finished); });
    done_ += units.size();
    std::vector<UnitResult> results;
    for (const std::string& text : texts) results.push_back(unit_from_json(text));
    return results;
  }

  const FuzzOptions& options_;
  Progress progress_;
  u64 done_ = 0;
};

// The shard's units of the campaign, run options.jobs at a time. The first
// kSilentRuns runs of every program come first: a program that makes no
// call in them is run no more. Every shard makes those first runs of every
// program, so that each decides the same, and keeps those it owns.
std::vector<UnitResult> run_campaign(const FuzzOptions& options, const std::vector<std::string>& programs,
                                     std::ostream& out) {
  const Campaign campaign = campaign_of(options, programs);
  std::vector<std::pair<std::string, u64>> todo;
  if (options.only_run) {
    for (const std::string& program : programs) todo.emplace_back(program, *options.only_run);
    UnitRunner runner(options, todo.size());
    return runner.run(todo);
  }
  u64 owned = 0;
  for (std::size_t p = 0; p < programs.size(); ++p)
    for (u64 run = 0; run < options.runs; ++run) owned += options.shard.owns(unit_index(campaign, p, run)) ? 1 : 0;
  UnitRunner runner(options, owned);
  const u64 leading = std::min(kSilentRuns, options.runs);
  for (const std::string& program : programs)
    for (u64 run = 0; run < leading; ++run) todo.emplace_back(program, run);
  std::vector<UnitResult> first = runner.run(todo);
  std::vector<UnitResult> kept;
  std::vector<bool> silent(programs.size(), options.runs >= kSilentRuns);
  for (std::size_t i = 0; i < first.size(); ++i) {
    std::size_t p = i / leading;
    if (first[i].calls != 0) silent[p] = false;
    if (options.shard.owns(unit_index(campaign, p, first[i].run))) kept.push_back(std::move(first[i]));
  }
  todo.clear();
  for (std::size_t p = 0; p < programs.size(); ++p) {
    if (silent[p]) continue;  // the rest would be the same
    for (u64 run = leading; run < options.runs; ++run)
      if (options.shard.owns(unit_index(campaign, p, run))) todo.emplace_back(programs[p], run);
  }
  for (UnitResult& unit : runner.run(todo)) kept.push_back(std::move(unit));
  std::map<std::string, std::size_t> order;
  for (std::size_t p = 0; p < programs.size(); ++p) order[programs[p]] = p;
  std::stable_sort(kept.begin(), kept.end(), [&](const UnitResult& a, const UnitResult& b) {
    return std::pair(order[a.program], a.run) < std::pair(order[b.program], b.run);
  });
  return kept;
}

}  // namespace

const std::vector<std::string>& built_programs() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    std::string_view list = VELMORA_PROGRAMS;
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      out.emplace_back(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return out;
  }();
  return names;
}

std::optional<std::string> peer_of(const std::string& program) {
  const Sheet* sheet = find_sheet(program);
  return sheet ? sheet->peer : std::nullopt;
}

std::vector<std::string> default_programs(const std::string& bin_dir) {
  std::vector<std::string> programs = built_programs();
  for (const auto& [name, path] : images_in(bin_dir))
    if (std::find(programs.begin(), programs.end(), name) == programs.end()) programs.push_back(name);
  std::sort(programs.begin(), programs.end());
  return programs;
}

std::string shell_word(const std::string& text) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./:=@%+,").find(c) != std::string_view::npos;
  };
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return text;
  // Text escaped() shows as it is (backslashes aside) is safe on a terminal.
  std::string doubled;
  for (char c : text) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
  if (escaped(text) == doubled) {
    std::string word = "'";
    for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string word = "$'";
  for (unsigned char c : text) {
    if (c == '\'' || c == '\\') {
      word += '\\';
      word += char(c);
    } else if (c >= 0x20 && c < 0x7f) {
      word += char(c);
    } else {
      word += "\\x";
      word += kHex[c >> 4];
      word += kHex[c & 15];
    }
  }
  return word + "'";
}

std::string replay_command(const FuzzOptions& options, const std::string& program, u64 run) {
  return shell_word(options.command) + " fuzz --seed " + std::to_string(options.seed) + " --run " +
         std::to_string(run) + " --calls " + std::to_string(options.call_budget) + " --time-limit " +
         number_text(options.time_limit_seconds) + " --bin-dir " + shell_word(options.bin_dir) + " --backend " +
         shell_word(runner_for(options, program).name) + " " + shell_word(program);
}

const RunnerFactory& runner_for(const FuzzOptions& options, const std::string& program) {
  auto it = options.program_runner.find(program);
  return it != options.program_runner.end() ? it->second : options.runner;
}

void choose_backends(FuzzOptions& options, const std::vector<std::string>& programs, std::ostream* note) {
  const RunnerFactory trapped = backend_factory("trap"), emulated_cpu = backend_factory("qemu");
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  bool qemu_starts = options.jobs * 2 <= cpus;
  // The time of the program's first kTimedRuns runs, after one run that
  // sets up what later runs reuse (the image's template, the machine);
  // nothing when the backend cannot start it. `calls`: whether any run made
  // a call.
  constexpr u64 kTimedRuns = 5;
  auto timed = [&](const RunnerFactory& factory, const std::string& program,
                   bool& calls) -> std::optional<double> {
    FuzzOptions one = options;
    one.program_runner.clear();
    one.runner = factory;
    try {
      calls = run_once(one, program, 0).calls != 0;
      if (!calls) return 0.0;  // computes only: trap's, however long it takes
      const auto began = std::chrono::steady_clock::now();
      for (u64 run = 0; run < kTimedRuns; ++run) calls = run_once(one, program, run).calls != 0 || calls;
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  std::vector<std::string> on_trap;
  for (const std::string& program : programs) {
    bool calls = false;
    const std::optional<double> under_trap = timed(trapped, program, calls);
    std::optional<double> under_qemu;
    // A program that makes no call only computes, which trap runs natively.
    if (qemu_starts && calls) {
      under_qemu = timed(emulated_cpu, program, calls);
      qemu_starts = under_qemu.has_value();
    }
    // Kept on trap only when far faster there: its runs go two at a time,
    // and beside another run its calls lose the spinning that made them
    // cheap alone (each becomes two process switches); what it gains is
    // computing natively.
    constexpr double kTrapMargin = 3;
    const bool emulated = under_qemu && (!under_trap || *under_qemu < *under_trap * kTrapMargin);
    options.program_runner[program] = emulated ? emulated_cpu : trapped;
    if (!emulated) on_trap.push_back(program);
  }
  // Workers start machines of their own.
  if (options.jobs > 1) qemu::end_kept_vm();
  if (!note) return;
  if (on_trap.size() == programs.size())
    *note << "fuzz: backend auto: trap for every program" << (qemu_starts ? "" : " (qemu needs two CPUs a job, and QEMU)")
          << "\n";
  else
    *note << "fuzz: backend auto: qemu, and trap for " << (on_trap.empty() ? "none" : escaped(joined(on_trap)))
          << " (faster there)\n";
}

u64 run_fuzz(const FuzzOptions& options, std::ostream& out) {
  std::vector<std::string> programs = options.programs;
  std::vector<std::string> unjudged;  // no sheet: named, not fuzzed
  if (programs.empty()) {
    for (const std::string& program : default_programs(options.bin_dir))
      (has_oracle(program) ? programs : unjudged).push_back(program);
    if (!unjudged.empty())
      out << "not fuzzed, no sheet to judge a run: " << escaped(joined(unjudged)) << "\n";
  }
  check_programs(options, programs);
  FuzzOptions chosen = options;
  if (chosen.auto_backend) choose_backends(chosen, programs, options.progress);
  CampaignResults results{campaign_of(chosen, programs), chosen.shard, run_campaign(chosen, programs, out)};
  if (!options.json_file.empty()) {
    std::ofstream file(options.json_file);
    file << results_json(results);
    if (!file.flush()) throw std::runtime_error("cannot write " + options.json_file);
  }
  return print_report(results, out,
                      unjudged.empty() ? std::string() : "; not fuzzed, no sheet: " + escaped(joined(unjudged)));
}

}  // namespace sim::fuzz
