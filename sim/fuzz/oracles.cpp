/*
 * Judges a fuzzed run's console and end against its program's sheet. Every sheet's line and
 * outcome patterns are compiled once, on first use, into a table keyed by program. judge_run
 * splits the console into lines and turns each into the letter of the first pattern it fully
 * matches. It then checks the letter string against the outcomes and their allowed ends, and
 * finally runs the sheet's cross-line check. outcome_label names a run by its last line's marker
 * so runs can be counted per outcome.
 */
#include "fuzz/oracles.hpp"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <stdexcept>

#include "programs/checks.hpp"
#include "programs/sheets.hpp"

namespace sim::fuzz {

namespace {

// lines[i] and outcomes[i] are compiled from sheet->lines[i] and sheet->outcomes[i], so one index
// serves both the compiled vector and the sheet.
struct Compiled {
  const Sheet* sheet;
  std::vector<std::unique_ptr<RE2>> lines;     // the sheet's lines, in order
  std::vector<std::unique_ptr<RE2>> outcomes;  // the sheet's outcomes' letters
  LineCheck check = nullptr;
};

const Compiled* compiled(const std::string& program) {
  // Built on the first call; a sheet pattern that does not compile throws std::logic_error from
  // that call.
  static const std::map<std::string, Compiled, std::less<>> table = [] {
    // Console lines are bytes, whatever their encoding.
    RE2::Options options(RE2::Latin1);
    options.set_log_errors(false);
    auto compile = [&](const std::string& pattern) {
      auto regex = std::make_unique<RE2>(pattern, options);
      if (!regex->ok()) throw std::logic_error("oracle pattern " + pattern + ": " + regex->error());
      return regex;
    };
    std::map<std::string, Compiled, std::less<>> out;
    for (const Sheet& sheet : all_sheets()) {
      Compiled c{&sheet, {}, {}, find_line_check(sheet.check)};
      for (const SheetLine& line : sheet.lines) c.lines.push_back(compile(line.pattern));
      for (const SheetOutcome& outcome : sheet.outcomes) c.outcomes.push_back(compile(outcome.letters));
      out.emplace(sheet.program, std::move(c));
    }
    return out;
  }();
  auto it = table.find(program);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

std::vector<std::string> oracle_programs() {
  std::vector<std::string> names;
  for (const Sheet& sheet : all_sheets()) names.push_back(sheet.program);
  return names;
}

bool has_oracle(const std::string& program) { return compiled(program) != nullptr; }

bool cut_short(const End& end) { return end.kind == End::Kind::stopped || end.kind == End::Kind::time_limit; }

std::optional<std::string> judge_run(const std::string& program, const std::string& console, const End& end) {
  const Compiled* c = compiled(program);
  if (!c) return "no sheet for " + program;
  bool cut = cut_short(end);
  // A run cut short may stop inside a line its program writes piece by piece.
  std::size_t whole = console.empty() || console.back() == '\n' ? console.size() : console.rfind('\n') + 1;
  if (whole != console.size() && !cut) return "bytes after the last line";
  std::vector<std::string> lines;
  std::string letters;
  for (std::size_t start = 0; start < whole;) {
    std::size_t newline = console.find('\n', start);
    std::string line = console.substr(start, newline - start);
    start = newline + 1;
    const SheetLine* matched = nullptr;
    // The first matching pattern wins, so the sheet's line order decides between overlapping
    // patterns.
    for (std::size_t i = 0; i < c->lines.size() && !matched; ++i)
      if (RE2::FullMatch(line, *c->lines[i])) matched = &c->sheet->lines[i];
    if (!matched) return "undocumented line: \"" + line + "\"";
    if (matched->platform) return "a line only a faulty processor or memory prints: \"" + line + "\"";
    lines.push_back(line);
    letters += matched->letter;
  }
  auto checked = [&]() -> std::optional<std::string> {
    // The cross-line check runs only when there is at least one line; an empty transcript skips
    // it.
    if (c->check && !lines.empty()) return c->check(lines);
    return std::nullopt;
  };
  // Cut short by the call budget or the time limit, a program may be
  // anywhere: its lines and their counts are judged, not its order or end.
  if (cut) return checked();
  bool sequence_known = false;
  // Several outcomes may match the same letters; the run is accepted when any one of them allows
  // its end.
  for (std::size_t i = 0; i < c->outcomes.size(); ++i) {
    if (!RE2::FullMatch(letters, *c->outcomes[i])) continue;
    sequence_known = true;
    for (const ExpectedEnd& allowed : c->sheet->outcomes[i].ends)
      if (allowed.matches(end)) return checked();
  }
  if (!sequence_known) return "marker lines in an order the program cannot print them";
  return "end \"" + end.describe() + "\" not allowed after these lines";
}

std::string outcome_label(const std::string& console, const End& end) {
  if (cut_short(end)) return "stopped";
  std::string last;
  if (console.size() >= 2) {
    // The search starts before the final byte so the trailing newline is skipped: for "x\nok=3\n"
    // last becomes "ok=3\n", then "ok=3" after pop_back, then "ok" after the cut at '='.
    std::size_t start = console.rfind('\n', console.size() - 2);
    last = console.substr(start == std::string::npos ? 0 : start + 1);
    last.pop_back();
    for (char separator : {'=', ' '})
      if (std::size_t cut = last.find(separator); cut != std::string::npos) last = last.substr(0, cut);
  }
  return (last.empty() ? std::string("(silent)") : last) + ", " + end.describe();
}

}  // namespace sim::fuzz
