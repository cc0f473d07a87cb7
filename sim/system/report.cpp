/*
 * Turns a finished SystemRun into the text velmora-sim prints: the verdict table with its reasons,
 * a one-line summary, the supervisor log, the consoles of failed programs, the --stats tables and
 * the program list. program_cases first reduces the run's outcomes to one ProgramCase per shown
 * program, and print_verdicts, summary_line and print_failed_consoles read those cases. Every
 * table goes through Table and print_table, which size columns on the uncoloured text and colour
 * only "ok" and "FAILED". Names, ends and reasons are passed through escaped before printing.
 */
#include "system/report.hpp"

#include "model/calls.hpp"

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace sim {

namespace {

constexpr const char* kGreen = "\033[32m";
constexpr const char* kRed = "\033[1;31m";
constexpr const char* kPlain = "\033[0m";

// Rows of cells printed in columns as wide as their widest cell, two spaces
// apart; the last column is not padded. `paint` colours a cell after it is
// padded, so escapes never count towards a width.
struct Table {
  std::vector<std::vector<std::string>> rows;  // the first is the header
  std::vector<bool> right;                     // right-aligned columns
};

std::string painted(const std::string& cell, ReportStyle style) {
  if (!style.colour) return cell;
  // Only these two verdict cells are ever coloured, and only when style.colour is set; every other
  // cell is left as it is.
  if (cell == "ok") return kGreen + cell + kPlain;
  if (cell == "FAILED") return kRed + cell + kPlain;
  return cell;
}

void print_table(std::ostream& out, const Table& table, ReportStyle style) {
  std::vector<std::size_t> width;
  for (const auto& row : table.rows)
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Rows may differ in length, so the width list grows to the longest row. A column holding
      // "pid" and "12345" is 5 wide, and a right-aligned "12" in it gets 3 spaces before it.
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], row[i].size());
    }
  for (const auto& row : table.rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      std::string gap(width[i] - row[i].size(), ' ');
      bool right = i < table.right.size() && table.right[i];
      bool last = i + 1 == row.size();
      if (i > 0) line += "  ";
      // A right-aligned cell gets its gap before it even in the last column; a left-aligned last
      // cell gets no trailing spaces.
      line += right ? gap + painted(row[i], style) : painted(row[i], style) + (last ? "" : gap);
    }
    out << line << "\n";
  }
}

std::string fixed(double value, int digits) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

}  // namespace

bool colour_wanted(int fd) {
  const char* no_colour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  bool dumb = !term || !*term || std::string_view(term) == "dumb";
  // Colour only on a terminal whose TERM is set, not empty and not "dumb", and only while NO_COLOR
  // is unset or empty.
  return isatty(fd) && !dumb && (!no_colour || !*no_colour);
}

std::string escaped_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Each line is escaped on its own and the newlines between lines are kept as they are; a last
    // line without a newline is escaped and returned without adding one.
    if (end == std::string_view::npos) return out + escaped(text.substr(start));
    out += escaped(text.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return out;
}

std::vector<ProgramCase> program_cases(const SystemRun& run) {
  std::vector<ProgramCase> cases;
  for (const ProgramOutcome& outcome : run.programs) {
    // Every other program is taken whole, but only the first run of an entry yields a case.
    if (outcome.entry && outcome.run > 1) continue;  // judged with the service's first run
    ProgramCase item;
    item.name = outcome.process.name;
    item.pid = outcome.process.pid;
    item.console = outcome.process.console;
    item.fault = outcome.process.end.report;
    item.registers = outcome.process.end.registers;
    item.seconds = outcome.stats.run_seconds;
    if (!outcome.entry) {
      // A spawned child is judged through its parent; it is shown, not counted.
      item.parent = "?";
      // The parent is named from the outcomes by pid; a parent that is not among them stays "?".
      for (const ProgramOutcome& other : run.programs)
        if (other.process.pid == outcome.process.parent) item.parent = other.process.name;
      item.ended = outcome.process.end.describe();
      item.expected = "child of " + item.parent;
      cases.push_back(std::move(item));
      continue;
    }
    const auto& expect = outcome.entry->expect;
    item.judged = true;
    item.expected = expect && expect->end ? expect->end->describe() : "-";
    item.ended = outcome.start_error.empty() ? outcome.process.end.describe() : "not started";
    // Without a verdict, a program holds only when it started. Its reasons list a start error
    // first, then the verdict's problems in their order.
    item.ok = outcome.verdict ? outcome.verdict->ok : outcome.start_error.empty();
    if (!outcome.start_error.empty()) item.reason.push_back("not started: " + outcome.start_error);
    if (outcome.verdict)
      item.reason.insert(item.reason.end(), outcome.verdict->problems.begin(), outcome.verdict->problems.end());
    cases.push_back(std::move(item));
  }
  return cases;
}

void print_verdicts(std::ostream& out, const std::vector<ProgramCase>& cases, ReportStyle style) {
  Table table;
  table.rows.push_back({"program", "ended", "expected", "verdict"});
  std::vector<const ProgramCase*> shown;
  for (const ProgramCase& item : cases) {
    table.rows.push_back({escaped(item.name), escaped(item.ended), escaped(item.expected),
                          !item.judged ? "-" : item.ok ? "ok" : "FAILED"});
    shown.push_back(&item);
  }
  // Reasons go under their row, so the table is printed row by row.
  std::ostringstream text;
  // The whole table is rendered once so that every column is aligned across all rows, then read
  // back line by line: the header first, then one line per case in the order of `shown`, with that
  // case's reasons and fault, indented four, under it.
  print_table(text, table, style);
  std::istringstream lines(text.str());
  std::string line;
  std::getline(lines, line);
  out << line << "\n";
  for (const ProgramCase* item : shown) {
    std::getline(lines, line);
    out << line << "\n";
    for (const std::string& reason : item->reason) out << "    " << escaped(reason) << "\n";
    if (!item->fault.empty()) out << "    " << escaped(item->fault) << "\n";
  }
}

std::string summary_line(const std::vector<ProgramCase>& cases) {
  std::size_t held = 0, judged = 0;
  std::string failed;
  for (const ProgramCase& item : cases) {
    // Only judged cases count. With three judged and two holding, and "net" failing, the line
    // reads "2 of 3 verdicts hold; FAILED: net".
    if (!item.judged) continue;
    ++judged;
    if (item.ok) ++held;
    else failed += (failed.empty() ? "" : ", ") + escaped(item.name);
  }
  std::string line = std::to_string(held) + " of " + std::to_string(judged) + " verdicts hold";
  return failed.empty() ? line : line + "; FAILED: " + failed;
}

void print_supervisor_log(std::ostream& out, const SystemRun& run) {
  out << "service supervisor\n";
  if (run.supervisor_log.empty()) out << "    (no services)\n";
  for (const std::string& line : run.supervisor_log) out << "    " << escaped(line) << "\n";
}

void print_failed_consoles(std::ostream& out, const std::vector<ProgramCase>& cases) {
  for (const ProgramCase& item : cases) {
    // Only judged programs whose verdict failed have their console shown; spawned children never
    // do.
    if (!item.judged || item.ok) continue;
    out << "console of " << escaped(item.name) << " (pid " << item.pid << ")"
        << (item.console.empty() ? ": empty" : ":") << "\n";
    std::size_t start = 0;
    while (start < item.console.size()) {
      std::size_t end = item.console.find('\n', start);
      bool ended = end != std::string::npos;
      if (!ended) end = item.console.size();
      // The flag tells tagged whether the line ended in a newline, so a last, unterminated line of
      // the console is marked as such.
      out << tagged({item.pid, item.name, item.console.substr(start, end - start), ended}) << "\n";
      start = end + 1;
    }
  }
}

void print_stats(std::ostream& out, const SystemRun& run, const std::map<u64, std::map<u64, CallFigures>>& calls,
                 double wall_seconds, ReportStyle style) {
  Table table;
  table.rows.push_back({"program", "pid", "calls", "errors", "stack high-water", "run time"});
  table.right = {false, true, true, true, false, true};
  u64 all_calls = 0, all_errors = 0;
  for (const ProgramOutcome& outcome : run.programs) {
    u64 errors = 0;
    if (auto it = calls.find(outcome.process.pid); it != calls.end())
      for (const auto& [number, figures] : it->second) errors += figures.errors;
    // The mapped stack is counted in 4096-byte pages: from the entry's settings, or from default
    // ProgramSettings for a spawned child, which has no entry.
    u64 mapped = (outcome.entry ? outcome.entry->settings.stack_pages : ProgramSettings{}.stack_pages) * 4096;
    all_calls += outcome.process.calls;
    all_errors += errors;
    table.rows.push_back({escaped(outcome.process.name), std::to_string(outcome.process.pid),
                          std::to_string(outcome.process.calls), std::to_string(errors),
                          std::to_string(outcome.stats.stack_high_water) + " of " + std::to_string(mapped) + " bytes",
                          fixed(outcome.stats.run_seconds * 1000, 1) + " ms"});
  }
  // The totals row sums calls and errors over every program, but its time column is the run's wall
  // time, not a sum of run times.
  table.rows.push_back({"total", "", std::to_string(all_calls), std::to_string(all_errors), "",
                        fixed(wall_seconds * 1000, 1) + " ms wall"});
  print_table(out, table, style);

  // Per program, like strace -c: the kernel's time answering each call.
  for (const ProgramOutcome& outcome : run.programs) {
    auto it = calls.find(outcome.process.pid);
    // A program with no recorded calls gets no per-call table.
    if (it == calls.end() || it->second.empty()) continue;
    Table per_call;
    per_call.rows.push_back({"calls", "errors", "total ms", "mean us", "call"});
    per_call.right = {true, true, true, true, false};
    double seconds = 0;
    u64 count = 0, errors = 0;
    for (const auto& [number, figures] : it->second) {
      auto info = call_info(number);
      // The mean is in microseconds. Four calls taking 0.002 s show "2.000" total ms and "500.0"
      // mean us; a count of zero shows 0.
      per_call.rows.push_back({std::to_string(figures.count), std::to_string(figures.errors),
                               fixed(figures.seconds * 1000, 3),
                               fixed(figures.count ? figures.seconds * 1e6 / double(figures.count) : 0, 1),
                               info ? std::string(info->name) : "call_" + std::to_string(number)});
      seconds += figures.seconds;
      count += figures.count;
      errors += figures.errors;
    }
    per_call.rows.push_back({std::to_string(count), std::to_string(errors), fixed(seconds * 1000, 3),
                             fixed(count ? seconds * 1e6 / double(count) : 0, 1), "total"});
    out << "\n" << escaped(outcome.process.name) << " (pid " << outcome.process.pid << ")\n";
    print_table(out, per_call, style);
  }
}

void print_program_list(std::ostream& out, const Manifest& manifest, const std::vector<std::string>& images) {
  Table table;
  table.rows.push_back({"program", "profile", "expected end", "purpose"});
  std::vector<std::string> listed;
  for (const ProgramEntry& entry : manifest.programs) {
    std::string end = entry.expect && entry.expect->end ? entry.expect->end->describe() : "-";
    // An entry marked as a service whose profile is not the service profile is flagged "
    // (service)" after its profile name.
    table.rows.push_back({escaped(entry.program),
                          std::string(profile_name(entry.profile)) +
                              (entry.service && entry.profile != Profile::service ? " (service)" : ""),
                          escaped(end),
                          manifest.about.count(entry.program) ? escaped(manifest.about.at(entry.program)) : "-"});
    listed.push_back(entry.program);
  }
  // Images in the bin directory that no manifest entry names are listed after the entries, once
  // each, with dashes.
  for (const std::string& image : images)
    if (std::find(listed.begin(), listed.end(), image) == listed.end())
      table.rows.push_back({escaped(image), "-", "-", "not started by the manifest (a program may start it)"});
  // Printed with a default style, so without colour.
  print_table(out, table, {});
}

}  // namespace sim
