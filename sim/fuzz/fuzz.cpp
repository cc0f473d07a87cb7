#include "fuzz/fuzz.hpp"

#include <chrono>
#include <map>

#include "fuzz/answers.hpp"
#include "fuzz/oracles.hpp"
#include "model/kernel.hpp"
#include "model/trace.hpp"
#include "runner/runner.hpp"

namespace sim::fuzz {

namespace {

struct RunResult {
  std::string console;
  End end;
  std::vector<std::string> log;
  std::string parameters;
};

RunResult run_once(const FuzzOptions& options, const std::string& program, u64 run) {
  HostClock clock;
  Kernel kernel(clock);
  FuzzAnswerer answerer(options.seed, program, run, options.call_budget);
  kernel.set_answerer(&answerer);
  ProgramSettings settings;
  settings.time_limit_seconds = options.time_limit_seconds;
  std::unique_ptr<Runner> runner = make_runner(options.backend, kernel, options.bin_dir, settings);
  Process& process = kernel.admit(program, Rights::of(Profile::ordinary));
  u64 pid = process.pid;
  runner->start(process, options.bin_dir + "/" + program, settings);
  runner->run();
  runner->stop_all();
  const Process& ended = *kernel.find(pid);
  std::string console = ended.console;
  if (ended.console_dropped != 0) console += "\n(" + std::to_string(ended.console_dropped) + " bytes dropped)";
  return {console, ended.end, answerer.log(), answerer.describe()};
}

void print_log(std::ostream& out, const std::vector<std::string>& log) {
  constexpr std::size_t kEdge = 150;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log.size() > 2 * kEdge && i == kEdge) {
      out << "    ... " << log.size() - 2 * kEdge << " calls ...\n";
      i = log.size() - kEdge;
    }
    out << "    " << log[i] << "\n";
  }
}

void print_finding(std::ostream& out, const FuzzOptions& options, const std::string& program, u64 run,
                   const RunResult& result, const std::string& problem) {
  out << "FINDING " << program << " seed " << options.seed << " run " << run << ": " << problem << "\n"
      << "  replay: velmora-sim fuzz --seed " << options.seed << " --run " << run << " " << program << "\n"
      << "  answers: " << result.parameters << "\n"
      << "  end: " << result.end.describe() << "\n"
      << "  transcript:\n";
  std::vector<std::uint8_t> bytes(result.console.begin(), result.console.end());
  out << "    " << quoted(bytes, 4096) << "\n  calls:\n";
  print_log(out, result.log);
}

}  // namespace

u64 run_fuzz(const FuzzOptions& options, std::ostream& out) {
  std::vector<std::string> programs = options.programs.empty() ? fuzzed_programs() : options.programs;
  u64 findings = 0;
  for (const std::string& program : programs) {
    std::map<std::string, u64> outcomes;
    u64 first = options.only_run.value_or(0);
    u64 last = options.only_run ? first + 1 : options.runs;
    auto started = std::chrono::steady_clock::now();
    for (u64 run = first; run < last; ++run) {
      RunResult result = run_once(options, program, run);
      ++outcomes[outcome_label(result.console, result.end)];
      if (options.show_every_run) {
        out << program << " run " << run << " (" << result.parameters << "): " << result.end.describe() << "\n";
        if (options.only_run) {
          std::vector<std::uint8_t> bytes(result.console.begin(), result.console.end());
          out << "  transcript: " << quoted(bytes, 4096) << "\n  calls:\n";
          print_log(out, result.log);
        }
      }
      if (auto problem = judge_run(program, result.console, result.end)) {
        ++findings;
        print_finding(out, options, program, run, result, *problem);
      }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    out << program << ": " << last - first << " runs in " << static_cast<int>(seconds * 1000) << " ms;";
    for (const auto& [label, count] : outcomes) out << " " << count << "x [" << label << "]";
    out << "\n";
    out.flush();
  }
  out << (findings == 0 ? "no findings" : std::to_string(findings) + " findings") << " (seed " << options.seed
      << ")\n";
  return findings;
}

}  // namespace sim::fuzz
