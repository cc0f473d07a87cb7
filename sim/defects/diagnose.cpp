#include "defects/diagnose.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <re2/re2.h>

#include "model/console.hpp"
#include "model/process.hpp"

namespace sim {

namespace {

using Lines = std::map<std::string, std::vector<std::string>>;  // by program, in order

// A transcript comes from any kernel, so its lines are matched in linear
// time and constant stack whatever their length, one byte per character.
std::unique_ptr<RE2> compile(const std::string& source) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  auto regex = std::make_unique<RE2>(source, options);
  if (!regex->ok()) throw std::invalid_argument(regex->error());
  return regex;
}

std::string escaped(std::string_view text) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// A transcript's line as shown: cut at the console's line limit, control
// bytes escaped, so that no transcript drives the terminal.
std::string shown(std::string_view line) {
  if (line.size() <= kMaxLine) return sim::escaped(line);
  return sim::escaped(line.substr(0, kMaxLine)) + " " + std::string(kCutMark);
}

// The expected lines as patterns: an exact console becomes literal lines,
// its "{pid}" any number.
std::vector<std::string> expected_patterns(const Expectation& expect) {
  std::vector<std::string> patterns;
  if (expect.console) {
    std::string_view text = *expect.console;
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      std::string pattern;
      for (std::size_t at; (at = line.find("{pid}")) != std::string_view::npos; line.remove_prefix(at + 5))
        pattern += escaped(line.substr(0, at)) + "[0-9]+";
      patterns.push_back(pattern + escaped(line));
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
    return patterns;
  }
  for (const LinePattern& line : expect.lines) patterns.push_back(line.source());
  return patterns;
}

// A line the program's end cut off while it was being written, as our
// console shows it: no marker.
constexpr std::string_view kCut = " (no line feed)";

ProgramJudgement judge_markers(const std::string& program, const Expectation& expect,
                               const std::vector<std::string>& got, bool whole_boot) {
  ProgramJudgement judgement{program, !got.empty(), true, {}};
  const std::vector<std::string> want = expected_patterns(expect);
  if (got.empty()) {
    if (whole_boot && !want.empty()) {
      judgement.holds = false;
      judgement.problem = "[" + program + "] prints nothing (expected /" + want.front() + "/)";
    }
    return judgement;
  }
  std::unique_ptr<RE2> then;
  if (!expect.console && expect.then) then = compile(expect.then->source());
  std::vector<std::unique_ptr<RE2>> compiled;
  for (const std::string& pattern : want) compiled.push_back(compile(pattern));
  auto fail = [&](std::string problem) {
    judgement.holds = false;
    judgement.problem = std::move(problem);
    return judgement;
  };
  if (want.empty()) return fail("[" + program + "] " + shown(got.front()) + " (expected no line)");
  std::size_t step = 0;
  bool repeating = false;  // past one complete sequence
  for (const std::string& line : got) {
    if (step == want.size()) {
      if (then && RE2::FullMatch(line, *then)) continue;
      step = 0;
      repeating = true;
    }
    if (!RE2::FullMatch(line, *compiled[step]))
      return fail("[" + program + "] " + shown(line) + " (expected /" + want[step] + "/)");
    ++step;
  }
  if (step < want.size() && !repeating)
    return fail("[" + program + "] ends before /" + want[step] + "/");
  return judgement;
}

}  // namespace

Diagnosis diagnose(std::string_view transcript, const Manifest& manifest, std::string_view prefix) {
  std::unique_ptr<RE2> pattern;
  try {
    pattern = compile(std::string(prefix));
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument("the prefix pattern is no regular expression: " + std::string(error.what()));
  }
  if (pattern->NumberOfCapturingGroups() < 2)
    throw std::invalid_argument("the prefix pattern needs two groups: the program and the text");

  Diagnosis diagnosis;
  Lines lines;
  std::istringstream in{std::string(transcript)};
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string program, text;
    if (!RE2::FullMatch(line, *pattern, &program, &text)) {
      ++diagnosis.ignored;
      continue;
    }
    ++diagnosis.lines;
    if (!text.ends_with(kCut)) lines[program].push_back(text);
  }

  // A transcript that names most of the manifest's programs is of a whole
  // boot: one of them it never names printed nothing.
  std::size_t named = 0;
  for (const ProgramEntry& entry : manifest.programs)
    named += lines.count(entry.program.substr(entry.program.rfind('/') + 1));
  const bool whole_boot = 2 * named > manifest.programs.size();

  std::vector<std::string> failing;
  for (const ProgramEntry& entry : manifest.programs) {
    std::string name = entry.program.substr(entry.program.rfind('/') + 1);
    ProgramJudgement judgement{name, lines.count(name) > 0, true, {}};
    if (entry.expect) judgement = judge_markers(name, *entry.expect, lines[name], whole_boot);
    if (!judgement.holds) failing.push_back(name);
    diagnosis.programs.push_back(std::move(judgement));
  }

  for (const DefectInfo& info : defect_catalogue()) {
    Suspect suspect{info.defect, 0, 0, {}};
    unsigned hits = 0;
    for (const SheetSign* each : info.signs) {
      const SheetSign& sign = *each;
      std::unique_ptr<RE2> sign_pattern = compile(sign.pattern);
      std::vector<std::string> matched;
      const std::vector<std::string>& of_program = lines[sign.program];
      if (of_program.empty()) continue;
      for (std::size_t i = sign.last ? of_program.size() - 1 : 0; i < of_program.size(); ++i)
        if (RE2::FullMatch(of_program[i], *sign_pattern))
          matched.push_back("[" + sign.program + "] " + of_program[i]);
      bool hit = sign.count == SheetSign::Count::exactly  ? matched.size() == sign.times
                 : sign.count == SheetSign::Count::at_most ? matched.size() <= sign.times
                                                      : matched.size() >= sign.times;
      if (!hit) continue;
      ++hits;
      for (std::string& line : matched)
        if (std::find(suspect.evidence.begin(), suspect.evidence.end(), line) == suspect.evidence.end())
          suspect.evidence.push_back(std::move(line));
    }
    std::size_t both = 0;
    for (std::string_view catcher : info.catchers)
      if (std::find(failing.begin(), failing.end(), catcher) != failing.end()) ++both;
    if (hits == 0 && both == 0) continue;
    // A sign that matched counts most, each further one a little more, and
    // the share of its signs that matched; then how well the programs that
    // fail are the ones meant to catch it (their overlap over their union);
    // among equal scores, the defect more signs point to.
    double overlap = double(both) / double(info.catchers.size() + failing.size() - both);
    double signs = info.signs.empty() ? 0 : double(hits) / double(info.signs.size());
    suspect.score = (hits > 0 ? 2 + 0.25 * (hits - 1) : 0) + signs + overlap;
    suspect.signs = hits;
    if (suspect.evidence.empty())
      for (const ProgramJudgement& judgement : diagnosis.programs)
        if (!judgement.holds && std::find(info.catchers.begin(), info.catchers.end(), judgement.program) !=
                                    info.catchers.end())
          suspect.evidence.push_back(judgement.problem);
    diagnosis.suspects.push_back(std::move(suspect));
  }
  std::stable_sort(diagnosis.suspects.begin(), diagnosis.suspects.end(),
                   [](const Suspect& a, const Suspect& b) {
                     return a.score != b.score ? a.score > b.score : a.signs > b.signs;
                   });
  return diagnosis;
}

std::string describe_diagnosis(const Diagnosis& diagnosis) {
  std::ostringstream out;
  out << "Markers (" << diagnosis.lines << " program lines, " << diagnosis.ignored << " other lines ignored):\n";
  for (const ProgramJudgement& judgement : diagnosis.programs) {
    out << "  " << judgement.program << ": ";
    if (!judgement.seen && judgement.holds) out << "not in the transcript";
    else if (judgement.holds) out << "holds";
    else out << "DIFFERS  " << judgement.problem;
    out << "\n";
  }
  out << "\nSuspected defects, most specific first:";
  if (diagnosis.suspects.empty()) out << " none; every marker seen is what a sound kernel prints";
  out << "\n";
  for (const Suspect& suspect : diagnosis.suspects) {
    const DefectInfo& info = defect_info(suspect.defect);
    char score[16];
    std::snprintf(score, sizeof score, "%.2f", suspect.score);
    out << "  " << info.name << " (" << score << "): " << info.description << "\n";
    for (const std::string& line : suspect.evidence) out << "      " << shown(line) << "\n";
  }
  return out.str();
}

}  // namespace sim
