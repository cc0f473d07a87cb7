#include "system/report.hpp"

#include <cstdio>

namespace sim {

namespace {

std::string pad(const std::string& text, std::size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

}  // namespace

void print_verdicts(std::ostream& out, const SystemRun& run) {
  std::size_t held = 0, judged = 0;
  out << pad("program", 16) << pad("ended", 30) << pad("expected", 30) << "verdict\n";
  for (const ProgramOutcome& outcome : run.programs) {
    if (!outcome.entry) {
      // A spawned child is judged through its parent; it is shown, not counted.
      std::string parent = "?";
      for (const ProgramOutcome& other : run.programs)
        if (other.process.pid == outcome.process.parent) parent = other.process.name;
      out << pad(outcome.process.name, 16) << pad(outcome.process.end.describe(), 30)
          << pad("child of " + parent, 30) << "-\n";
      continue;
    }
    if (outcome.run > 1) continue;  // judged with the service's first run
    const auto& expect = outcome.entry->expect;
    std::string expected = expect && expect->end ? expect->end->describe() : "-";
    std::string ended = outcome.start_error.empty() ? outcome.process.end.describe() : "not started";
    bool ok = outcome.verdict ? outcome.verdict->ok : outcome.start_error.empty();
    ++judged;
    held += ok ? 1 : 0;
    out << pad(outcome.process.name, 16) << pad(ended, 30) << pad(expected, 30) << (ok ? "ok" : "FAILED")
        << "\n";
    if (!outcome.start_error.empty()) out << "    not started: " << outcome.start_error << "\n";
    if (outcome.verdict)
      for (const std::string& problem : outcome.verdict->problems) out << "    " << problem << "\n";
  }
  out << held << " of " << judged << " verdicts hold\n";
}

void print_supervisor_log(std::ostream& out, const SystemRun& run) {
  out << "service supervisor\n";
  if (run.supervisor_log.empty()) out << "    (no services)\n";
  for (const std::string& line : run.supervisor_log) out << "    " << line << "\n";
}

void print_stats(std::ostream& out, const SystemRun& run) {
  out << pad("program", 16) << pad("pid", 6) << pad("calls", 10) << pad("stack high-water", 20)
      << "run time\n";
  for (const ProgramOutcome& outcome : run.programs) {
    char time[32];
    std::snprintf(time, sizeof time, "%.1f ms", outcome.stats.run_seconds * 1000);
    out << pad(outcome.process.name, 16) << pad(std::to_string(outcome.process.pid), 6)
        << pad(std::to_string(outcome.process.calls), 10)
        << pad(std::to_string(outcome.stats.stack_high_water) + " bytes", 20) << time << "\n";
  }
}

}  // namespace sim
