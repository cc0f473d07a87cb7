#include "defects/weighing.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "programs/sheets.hpp"

namespace sim {

namespace {

template <typename List, typename Value>
bool contains(const List& list, const Value& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The lines of a sign's program it is counted over: each boot's, or all
// boots' at once for a program read across boots; and whether the log shows
// them long enough for a sign that rests on a line not having come.
struct Stretch {
  std::vector<std::string> lines;
  bool covered = false;
};

std::vector<Stretch> stretches(const ReadLog& log, std::size_t program) {
  std::vector<Stretch> all;
  const bool across = read_across_boots(log, (*log.programs)[program].name);
  for (std::size_t b = 0; b < log.boots.size(); ++b) {
    if (!across || all.empty()) all.push_back({{}, true});
    Stretch& stretch = all.back();
    for (const ReadLine* line : log.of(program, b))
      if (!line->cut) stretch.lines.push_back(line->text);
    stretch.covered = stretch.covered && log.covers(b, program);
  }
  return all;
}

// Kernel calls answer an error as a small negative number in rax; a program
// that prints the raw answer as a u64 shows it as 2^64 - n. Such a line
// shows a refusal with another error, not a call let through, whatever
// wider pattern (".*", "got=[0-9]+") a sign gives for it.
constexpr unsigned long long kLowestErrorAnswer = 0xFFFFFFFFFFFFF000ull;

std::optional<long long> error_answer_in(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] < '0' || line[i] > '9') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end - i == 20) {
      unsigned long long value = 0;
      bool fits = true;
      for (std::size_t k = i; k < end && fits; ++k) {
        const unsigned digit = unsigned(line[k] - '0');
        fits = value <= (~0ull - digit) / 10;
        value = value * 10 + digit;
      }
      if (fits && value >= kLowestErrorAnswer) return -static_cast<long long>(~value + 1);
    }
    i = end;
  }
  return std::nullopt;
}

bool names_number(std::string_view pattern, std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i)
    if (line[i] >= '0' && line[i] <= '9') {
      std::size_t end = i;
      while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
      if (end - i == 20 && pattern.find(line.substr(i, end - i)) != std::string_view::npos) return true;
      i = end;
    }
  return false;
}

// The lines by which the sign shows in the log, or nothing. `unshown`: set
// when a sign that rests on a line not having come would show but for the
// log's not showing the boot to its end.
std::optional<std::vector<std::string>> sign_shows(const SheetSign& sign, const ReadLog& log, bool* unshown = nullptr) {
  std::optional<std::size_t> program = log.programs->find(sign.program);
  if (!program) return std::nullopt;
  const bool absence = sign.count != SheetSign::Count::at_least || sign.last;
  auto pattern = compile_line_regex(sign.pattern);
  std::optional<std::vector<std::string>> shown;
  for (const Stretch& stretch : stretches(log, *program)) {
    if (stretch.lines.empty()) continue;
    std::vector<std::string> matched;
    for (std::size_t i = sign.last ? stretch.lines.size() - 1 : 0; i < stretch.lines.size(); ++i)
      if (whole_match(stretch.lines[i], *pattern) &&
          !(error_answer_in(stretch.lines[i]) && !names_number(sign.pattern, stretch.lines[i])))
        matched.push_back("[" + std::string(sign.program) + "] " + shown_text(stretch.lines[i]));
    const bool hit = sign.count == SheetSign::Count::exactly  ? matched.size() == sign.times
                     : sign.count == SheetSign::Count::at_most ? matched.size() <= sign.times
                                                          : matched.size() >= sign.times;
    if (!hit) continue;
    if (absence && !stretch.covered) {
      if (unshown) *unshown = true;
      continue;
    }
    if (!shown) shown.emplace();
    for (std::string& line : matched)
      if (!contains(*shown, line)) shown->push_back(std::move(line));
  }
  return shown;
}

// Where to look when the program differs: the facility its sheet says it
// checks, then the families of the defects it is meant to catch or notices
// as a side effect (metronome checks messages, and notices a kernel that
// never preempts), else of those whose signs speak of it. `left_out`: defects not weighed, whose catchers
// say nothing either.
std::vector<std::string> facilities_of(std::string_view program, const std::vector<Defect>& left_out) {
  std::vector<std::string> found;
  if (const Sheet* sheet = find_sheet(program); sheet && !sheet->facility.empty()) found.push_back(sheet->facility);
  const std::size_t from_sheet = found.size();
  for (const DefectInfo& info : defect_catalogue())
    if (!contains(left_out, info.defect) &&
        (contains(info.catchers, program) || contains(info.side_effects, program)) &&
        !contains(found, std::string(info.facility)))
      found.emplace_back(info.facility);
  if (found.size() > from_sheet || from_sheet > 0) return found;
  for (const DefectInfo& info : defect_catalogue())
    for (const SheetSign& sign : signs_of(info))
      if (!contains(left_out, info.defect) && sign.program == program && !contains(found, std::string(info.facility)))
        found.emplace_back(info.facility);
  if (found.empty()) found.emplace_back("unknown");
  return found;
}

}  // namespace

Weighing weigh_defects(const ReadLog& log, std::vector<ProgramJudgement>& judgements,
                       const std::vector<Defect>& left_out) {
  auto weighed_at_all = [&](const DefectInfo& info) { return !contains(left_out, info.defect); };
  auto judgement_of = [&](std::string_view program) -> ProgramJudgement* {
    for (ProgramJudgement& judgement : judgements)
      if (judgement.program == program) return &judgement;
    return nullptr;
  };

  struct Shown {
    const DefectInfo* info;
    std::vector<std::pair<std::string, std::vector<std::string>>> by_program;  // program, lines
    unsigned signs = 0, signs_seen = 0;
  };
  std::vector<Shown> weighed;
  for (const DefectInfo& info : defect_catalogue()) {
    if (!weighed_at_all(info)) continue;
    Shown shown{&info, {}, 0, 0};
    for (const SheetSign& sign : signs_of(info)) {
      std::optional<std::size_t> program = log.programs->find(sign.program);
      if (program && !log.of(*program, SIZE_MAX).empty()) ++shown.signs_seen;
      bool unshown = false;
      std::optional<std::vector<std::string>> lines = sign_shows(sign, log, &unshown);
      // The log stops before it can clear the program of this sign: not
      // seen to its end, whatever its lines so far.
      if (unshown)
        if (ProgramJudgement* judgement = judgement_of(sign.program);
            judgement && judgement->holds && judgement->finished) {
          judgement->finished = false;
          judgement->problem = "[" + std::string(sign.program) + "] the log ends before it shows whether /" +
                               std::string(sign.pattern) + "/ comes " +
                               (sign.last ? "after its last line" : "as often as a sound kernel prints it");
        }
      if (!lines) continue;
      ++shown.signs;
      shown.by_program.emplace_back(std::string(sign.program), std::move(*lines));
    }
    if (shown.signs > 0) weighed.push_back(std::move(shown));
  }
  // When no sign shows at all, the defects a differing program is meant to
  // catch are weighed too, as partial matches at best: the nearest the
  // catalogue comes.
  if (weighed.empty())
    for (const DefectInfo& info : defect_catalogue())
      if (weighed_at_all(info) && std::any_of(info.catchers.begin(), info.catchers.end(), [&](std::string_view catcher) {
            const ProgramJudgement* judgement = judgement_of(catcher);
            return judgement && !judgement->holds;
          }))
        weighed.push_back({&info, {}, 0, 0});
  // A program a sign points to differs, though each of its lines be one a
  // sound kernel prints (a service started once too often): by how often
  // or where it printed them, not by a wrong line.
  for (const Shown& shown : weighed)
    for (const auto& [program, lines] : shown.by_program)
      if (ProgramJudgement* judgement = judgement_of(program); judgement && judgement->holds) {
        judgement->holds = false;
        judgement->problem = (lines.empty() ? "[" + program + "] " : lines.front()) + " (a sign of " +
                             std::string(shown.info->name) + ")";
      }

  std::vector<std::string> differing, wrong;
  for (const ProgramJudgement& judgement : judgements) {
    if (judgement.holds) continue;
    differing.push_back(judgement.program);
    if (!judgement.wrong_line) continue;
    wrong.push_back(judgement.program);
    if (std::optional<long long> error = error_answer_in(judgement.first_wrong); error && log.notes)
      log.notes->push_back("[" + judgement.program + "] " + shown_text(judgement.first_wrong) + ": a call answered " +
                           std::to_string(*error) +
                           ", an error: let through and failing later, or refused with another error; "
                           "the line cannot tell which");
  }

  Weighing weighing;
  for (const Shown& shown : weighed) {
    const DefectInfo& info = *shown.info;
    Suspect suspect;
    suspect.defect = info.defect;
    suspect.signs = shown.signs;
    std::set<std::string> supports;
    for (const auto& [program, lines] : shown.by_program) {
      // A program whose first wrong line is an error answer is not
      // accounted for by a sign on what followed (a closing FAILED): the
      // line cannot tell a call let through that failed later from one
      // refused with another error, a fault no catalogue sign foresees.
      const ProgramJudgement* judgement = judgement_of(program);
      const bool error_first = judgement && judgement->wrong_line && error_answer_in(judgement->first_wrong) &&
                               std::ranges::none_of(signs_of(info), [&](const SheetSign& sign) {
                                 return names_number(sign.pattern, judgement->first_wrong);
                               });
      if (!error_first) supports.insert(program);
      for (const std::string& line : lines)
        if (!contains(suspect.evidence, line)) suspect.evidence.push_back(line);
    }
    auto has_signs_about = [&](const std::string& program) {
      return std::ranges::any_of(signs_of(info), [&](const SheetSign& sign) { return sign.program == program; });
    };
    // A program meant to catch it accounts for it when none of its signs
    // speaks of that program, or when the program only stopped short (it may
    // have stopped before the line a sign names); so does one that notices
    // it as a side effect. One that did more than a sound kernel's (a
    // service started too often) did not stop short: only a sign accounts
    // for it.
    for (const std::string& program : differing)
      if (supports.count(program) || contains(info.side_effects, program) ||
          (contains(info.catchers, program) &&
           (!has_signs_about(program) || (!contains(wrong, program) && !judgement_of(program)->excess))))
        suspect.explains.push_back(program);
    // It must account for every program that differs, those that only did
    // less (stopped short, started too seldom) too: a fault outside the
    // catalogue often shows in one program as a nearby defect's silence
    // does, and in others as nothing that defect explains.
    for (const std::string& program : differing) {
      if (contains(suspect.explains, program)) continue;
      suspect.leaves.push_back(program);
      if (contains(wrong, program) && has_signs_about(program))
        suspect.contradicted_by.push_back(judgement_of(program)->problem + ", where its signs expect otherwise");
    }
    for (std::string_view catcher : info.catchers)
      if (const ProgramJudgement* judgement = judgement_of(catcher);
          judgement && judgement->seen && judgement->holds && judgement->finished)
        suspect.contradicted_by.push_back("[" + judgement->program + "], meant to catch it, holds");
    if (suspect.evidence.empty())
      for (const std::string& program : suspect.explains) suspect.evidence.push_back(judgement_of(program)->problem);

    // With no sign showing, a defect can still account for programs that
    // only fell silent or stopped short where they are meant to catch it:
    // silence is what it would leave. A line nobody foresaw it cannot.
    const bool silent_match = shown.signs == 0 && wrong.empty() && !differing.empty() &&
                              suspect.explains.size() == differing.size();
    if ((shown.signs > 0 || silent_match) && suspect.leaves.empty() && suspect.contradicted_by.empty()) {
      // Half how much of what differs it accounts for, half how many of its
      // signs (about programs the log names) show.
      const double covers = differing.empty() ? 1.0 : double(suspect.explains.size()) / double(differing.size());
      suspect.score = 0.5 * covers + 0.5 * double(shown.signs) / double(std::max(1u, shown.signs_seen));
      weighing.suspects.push_back(std::move(suspect));
    } else if (shown.signs > 0 || (!suspect.explains.empty() && suspect.contradicted_by.empty())) {
      const std::size_t telling = suspect.explains.size() + suspect.leaves.size();
      suspect.score = telling ? double(suspect.explains.size()) / double(telling) : 0.0;
      weighing.partial.push_back(std::move(suspect));
    }
  }
  std::stable_sort(weighing.suspects.begin(), weighing.suspects.end(),
                   [](const Suspect& a, const Suspect& b) { return a.score > b.score; });
  for (std::size_t i = 0; i < weighing.suspects.size(); ++i)
    weighing.suspects[i].rank = i > 0 && weighing.suspects[i].score == weighing.suspects[i - 1].score
                                    ? weighing.suspects[i - 1].rank
                                    : i + 1;
  std::stable_sort(weighing.partial.begin(), weighing.partial.end(), [](const Suspect& a, const Suspect& b) {
    return a.explains.size() != b.explains.size() ? a.explains.size() > b.explains.size()
                                                   : a.contradicted_by.size() < b.contradicted_by.size();
  });
  weighing.no_match = !differing.empty() && weighing.suspects.empty();

  std::map<std::string, std::vector<std::string>> by_facility;
  std::vector<std::string> order;
  for (const std::string& program : differing)
    for (const std::string& facility : facilities_of(program, left_out)) {
      if (!by_facility.count(facility)) order.push_back(facility);
      by_facility[facility].push_back(program);
    }
  for (const std::string& facility : order) weighing.facilities.push_back({facility, by_facility[facility]});
  std::stable_sort(weighing.facilities.begin(), weighing.facilities.end(),
                   [](const Facility& a, const Facility& b) { return a.programs.size() > b.programs.size(); });
  return weighing;
}

}  // namespace sim
