/*
 * Judges a finished or stopped process against an Expectation. judge collects every problem: the
 * console through console_problem, the end through ExpectedEnd::matches, each expected call count,
 * and dropped console bytes. console_holds asks only the console question, so a boot can end
 * early. Consoles are compared line by line after splitting on "\n", with "{pid}" replaced by the
 * process's pid.
 */
#include "judge/verdict.hpp"

#include <algorithm>

#include "model/calls.hpp"
#include "model/text.hpp"

namespace sim {

namespace {

// Replaces every "{pid}": "pid {pid}\n" with pid 7 becomes "pid 7\n". The search resumes at the
// inserted digits, which cannot contain the mark.
std::string console_with_pid(std::string text, u64 pid) {
  const std::string mark = "{pid}";
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
    text.replace(at, mark.size(), std::to_string(pid));
  return text;
}

// The console split into lines; a last line without "\n" is kept as is.
std::vector<std::string_view> split_lines(std::string_view console, bool& last_ended) {
  // last_ended records whether the text ends in a line feed. "a\nb" gives a and b with false,
  // "a\n" gives a with true, and "" gives no lines with true.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < console.size()) {
    std::size_t end = console.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(console.substr(start));
      last_ended = false;
      return lines;
    }
    lines.push_back(console.substr(start, end - start));
    start = end + 1;
  }
  last_ended = true;
  return lines;
}

std::string quote(std::string_view line) {
  return quoted(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

// The first problem of a console against the expectation, or nothing.
std::optional<std::string> console_problem(const Expectation& expect, const Process& process) {
  bool last_ended = true;
  std::vector<std::string_view> got = split_lines(process.console, last_ended);
  if (expect.console) {
    std::string want_text = console_with_pid(*expect.console, process.pid);
    // Equal texts pass at once; only a difference is explained line by line.
    if (process.console == want_text) return std::nullopt;
    bool want_last_ended = true;
    std::vector<std::string_view> want = split_lines(want_text, want_last_ended);
    for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
      if (i >= got.size()) return "console ends before line " + std::to_string(i + 1) + ", expected " + quote(want[i]);
      if (i >= want.size()) return "console has extra line " + std::to_string(i + 1) + ": " + quote(got[i]);
      if (want[i] != got[i])
        return "console line " + std::to_string(i + 1) + " is " + quote(got[i]) + ", expected " + quote(want[i]);
    }
    // Every line agreed, so the texts differ only in whether the last line ends with "\n".
    return std::string("console differs in its final line feed");
  }
  // Lines past the list must each match then, or are extra when then is absent. With lines empty
  // and then given, every line must match then.
  for (std::size_t i = 0; i < std::max(expect.lines.size(), got.size()); ++i) {
    if (i >= got.size())
      return "console ends before line " + std::to_string(i + 1) + ", expected /" + expect.lines[i].source() + "/";
    if (i >= expect.lines.size() && !expect.then)
      return "console has extra line " + std::to_string(i + 1) + ": " + quote(got[i]);
    const LinePattern& want = i < expect.lines.size() ? expect.lines[i] : *expect.then;
    if (!want.matches(got[i], process.pid))
      return "console line " + std::to_string(i + 1) + " is " + quote(got[i]) + ", expected /" + want.source() + "/";
  }
  // Checked last, so a mismatched line is reported before a missing final line feed.
  if (!last_ended) return std::string("console's last line has no line feed");
  return std::nullopt;
}

}  // namespace

bool ExpectedEnd::matches(const End& end) const {
  // An empty value matches any status or address. what is compared only for cpu_fault and killed,
  // the only kinds parse fills it for.
  bool what_matters = kind == End::Kind::cpu_fault || kind == End::Kind::killed;
  return end.kind == kind && (!value || end.value == *value) && (!what_matters || end.what == what);
}

bool console_holds(const Expectation& expect, const Process& process) {
  // With neither console nor lines expected, the console always holds.
  if (!expect.console && expect.lines.empty()) return true;
  return !console_problem(expect, process);
}

Verdict judge(const Expectation& expect, const Process& process) {
  Verdict verdict;
  if (expect.console || !expect.lines.empty())
    if (auto problem = console_problem(expect, process)) verdict.problems.push_back(*problem);
  if (expect.end && !expect.end->matches(process.end))
    verdict.problems.push_back("ended " + process.end.describe() + ", expected " + expect.end->describe());
  // A call the process never made counts as zero. A name absent from the call table also stays at
  // zero.
  for (const auto& [name, want] : expect.calls) {
    u64 got = 0;
    for (const CallInfo& info : all_calls())
      if (info.name == name) {
        auto it = process.calls_by_number.find(info.number);
        got = it == process.calls_by_number.end() ? 0 : it->second;
      }
    if (got != want)
      verdict.problems.push_back("made " + std::to_string(got) + " " + name + " calls, expected " +
                                 std::to_string(want));
  }
  // Bytes beyond the kept console limit fail the verdict even when the kept console matched.
  if (process.console_dropped > 0)
    verdict.problems.push_back("wrote " + std::to_string(process.console_dropped) +
                               " console bytes beyond the kept limit");
  verdict.ok = verdict.problems.empty();
  return verdict;
}

}  // namespace sim
