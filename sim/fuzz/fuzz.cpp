#include "fuzz/fuzz.hpp"

#include "system/call_watch.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "fuzz/answers.hpp"
#include "fuzz/oracles.hpp"
#include "model/calls.hpp"
#include "model/kernel.hpp"
#include "judge/manifest.hpp"
#include "model/memory_folder.hpp"
#include "model/scenario.hpp"
#include "model/trace.hpp"
#include "programs/sheets.hpp"
#include "runner/runner.hpp"
#include "system/system.hpp"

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
  std::vector<Injection> perturbed;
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
  if (!options.runner) throw std::invalid_argument("fuzzing needs a runner factory");
  std::unique_ptr<Runner> chosen = options.runner.make(kernel, options.bin_dir, settings);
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
  return {console, ended.end, kept.lines(), answerer.describe(), answerer.perturbed(), answerer.calls_seen()};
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

// The perturbed answers of a run as a scenario (sim/model/scenario.hpp).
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
  file << scenario_of(result.perturbed).dump(2) << "\n";
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
  std::string command = "velmora-sim run --scenario " + path.string() + " --trace --bin-dir " + options.bin_dir;
  Profile profile = manifest_profile(program);
  if (profile != Profile::ordinary && profile != Profile::service)
    command += " --profile " + std::string(profile_name(profile));
  command += " " + program;
  if (auto peer = peer_of(program)) command += " " + *peer;
  return command;
}

void print_finding(std::ostream& out, const FuzzOptions& options, const std::string& program, u64 run,
                   const RunResult& result, const std::string& problem) {
  out << "FINDING " << program << " seed " << options.seed << " run " << run << ": " << problem << "\n"
      << "  replay: " << replay_command(options, program, run) << "\n";
  if (!options.scenario_dir.empty())
    out << "  as a scenario: " << write_scenario(options, program, run, result) << "\n";
  out << "  answers: " << result.parameters << "\n"
      << "  end: " << result.end.describe() << "\n"
      << "  transcript:\n    " << transcript(result.console) << "\n  calls:\n";
  print_log(out, result.log);
}

void check_programs(const FuzzOptions& options, const std::vector<std::string>& programs) {
  std::string missing;
  for (const std::string& program : programs)
    if (!has_oracle(program)) missing += (missing.empty() ? "" : ", ") + program;
  if (!missing.empty())
    throw std::runtime_error("no sheet for " + missing + " (each program needs user/<program>/sheet.json)");
  for (const std::string& program : programs) {
    std::vector<std::string> images = {program};
    if (auto peer = peer_of(program)) images.push_back(*peer);
    for (const std::string& image : images)
      if (!fs::is_regular_file(fs::path(options.bin_dir) / image))
        throw std::runtime_error("no image " + image + " in " + options.bin_dir);
  }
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

std::string replay_command(const FuzzOptions& options, const std::string& program, u64 run) {
  return "velmora-sim fuzz --seed " + std::to_string(options.seed) + " --run " + std::to_string(run) + " --calls " +
         std::to_string(options.call_budget) + " --time-limit " + number_text(options.time_limit_seconds) +
         " --bin-dir " + options.bin_dir + (options.runner.name == "ptrace" ? "" : " --backend " + options.runner.name) +
         " " + program;
}

u64 run_fuzz(const FuzzOptions& options, std::ostream& out) {
  std::vector<std::string> programs = options.programs.empty() ? built_programs() : options.programs;
  check_programs(options, programs);
  u64 findings = 0;
  auto clear_progress = [&] {
    if (options.progress) out << "\r\033[K";
  };
  for (const std::string& program : programs) {
    std::map<std::string, u64> outcomes;
    u64 first = options.only_run.value_or(0);
    u64 last = options.only_run ? first + 1 : options.runs;
    auto started = std::chrono::steady_clock::now();
    constexpr u64 kSilentRuns = 3;
    u64 silent = 0;  // leading runs without a call
    for (u64 run = first; run < last; ++run) {
      if (options.progress) {
        clear_progress();
        out << program << ": run " << run + 1 - first << " of " << last - first << ", " << findings << " findings"
            << std::flush;
      }
      RunResult result = run_once(options, program, run);
      ++outcomes[outcome_label(result.console, result.end)];
      auto problem = judge_run(program, result.console, result.end);
      if (options.show_every_run) {
        clear_progress();
        out << program << " run " << run << " (" << result.parameters << "): " << result.end.describe() << "\n";
        if (options.only_run && !problem) {
          out << "  transcript: " << transcript(result.console) << "\n  calls:\n";
          print_log(out, result.log);
          if (!options.scenario_dir.empty())
            out << "  as a scenario: " << write_scenario(options, program, run, result) << "\n";
        }
      }
      if (problem) {
        ++findings;
        clear_progress();
        print_finding(out, options, program, run, result, *problem);
      }
      // A program that makes no call never meets an answer: every other run
      // would be these again. (Three runs, as a loaded host may cut a run
      // short before a program's first call.)
      silent = result.calls == 0 ? silent + 1 : kSilentRuns + 1;
      if (silent == kSilentRuns) {
        last = run + 1;
        break;
      }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    clear_progress();
    out << program << ": " << last - first << (last - first == 1 ? " run" : " runs") << " in "
        << static_cast<int>(seconds * 1000) << " ms;";
    for (const auto& [label, count] : outcomes) out << " " << count << "x [" << label << "]";
    if (silent == kSilentRuns) out << " (no call in " << kSilentRuns << " runs: the rest would be the same)";
    out << "\n";
    out.flush();
  }
  out << (findings == 0 ? "no findings" : std::to_string(findings) + " findings") << " (seed " << options.seed
      << ")\n";
  return findings;
}

}  // namespace sim::fuzz
