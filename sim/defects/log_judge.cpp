#include "defects/log_judge.hpp"

#include <algorithm>

#include "model/supervisor.hpp"
#include "programs/sheets.hpp"

namespace sim {

namespace {

std::string expected_next(const ExpectedLines& expect, const Cursor& cursor) {
  std::string text;
  for (const LineRule* rule : next_rules(expect, cursor)) text += (text.empty() ? "/" : " or /") + rule->source + "/";
  return text;
}

}  // namespace

std::optional<std::string> line_after_restart(std::string_view program) {
  const Sheet* sheet = find_sheet(program);
  if (!sheet || !sheet->after_restart || !sheet->after_restart->letters || sheet->after_restart->letters->empty())
    return std::nullopt;
  const SheetLine* line = sheet->line(sheet->after_restart->letters->front());
  if (!line) return std::nullopt;
  return line->sound;
}

bool read_across_boots(const ReadLog& log, std::string_view program) {
  return log.same_store && line_after_restart(program).has_value();
}

std::vector<const ReadLine*> ReadLog::of(std::size_t program, std::size_t boot) const {
  std::vector<const ReadLine*> found;
  for (const ReadLine& line : lines)
    if (line.program == program &&
        (boot == SIZE_MAX || (line.line >= boots[boot].first && line.line <= boots[boot].last)))
      found.push_back(&line);
  return found;
}

bool ReadLog::covers(std::size_t boot, std::size_t program) const {
  const BootSpan& span = boots[boot];
  // Timestamps do not count: a foreign kernel's clock says nothing of how
  // far its programs got in the time it spans.
  (void)program;
  return whole || span.ended;
}

std::vector<ProgramJudgement> judge_log(const ReadLog& log) {
  const KnownPrograms& programs = *log.programs;
  // A boot that names most of the programs that print something is a boot of
  // the whole system: one of them it never names printed nothing there.
  std::size_t printing = 0;
  std::vector<std::size_t> named(log.boots.size());
  for (std::size_t p = 0; p < programs.size(); ++p) {
    if (!programs[p].judged || programs[p].expect->lines.empty()) continue;
    ++printing;
    for (std::size_t b = 0; b < log.boots.size(); ++b) named[b] += !log.of(p, b).empty();
  }

  std::vector<ProgramJudgement> judgements;
  for (std::size_t p = 0; p < programs.size(); ++p) {
    const KnownProgram& program = programs[p];
    if (!program.judged) continue;
    const ExpectedLines& expect = *program.expect;
    ProgramJudgement judgement;
    judgement.program = program.name;
    for (const ReadLine* line : log.of(p, SIZE_MAX))
      judgement.lines.push_back(line->cut ? line->text + std::string(kNoLineFeed) : line->text);
    judgement.seen = !judgement.lines.empty();

    std::string differs, unfinished;
    bool wrong = false;
    std::string wrong_text;
    auto differ = [&](std::string problem, bool wrong_line, std::string_view line = {}) {
      if (!differs.empty()) return;
      differs = std::move(problem);
      wrong = wrong_line;
      wrong_text = std::string(line);
    };
    auto stop_short = [&](std::string problem) {
      if (unfinished.empty()) unfinished = std::move(problem);
    };
    bool earlier_boot_wrote = false, excess = false;
    const std::string tag = "[" + program.name + "] ";
    for (std::size_t b = 0; b < log.boots.size(); ++b) {
      const std::string where = log.boots.size() > 1 ? "boot " + std::to_string(b + 1) + ": " : "";
      std::vector<const ReadLine*> lines;
      for (const ReadLine* line : log.of(p, b))
        if (!line->cut) lines.push_back(line);
      const bool covered = log.covers(b, p);
      if (lines.empty()) {
        if (expect.lines.empty() || 2 * named[b] <= printing) continue;
        if (covered) differ(where + tag + "prints nothing (expected /" + expect.lines.front().source + "/)", false);
        else stop_short(where + tag + "nothing before the log ends (expected /" + expect.lines.front().source + "/)");
        continue;
      }
      if (expect.lines.empty()) {
        differ(where + tag + shown_text(lines.front()->text) + " (expected no line)", true, lines.front()->text);
        continue;
      }
      Cursor cursor;
      // The log may begin after the boot did: the program is joined at the
      // expected line it is on.
      if (!log.boots[b].opened && !expect.lines.front().matches(lines.front()->text))
        for (std::size_t k = 1; k < expect.lines.size(); ++k)
          if (expect.lines[k].matches(lines.front()->text)) {
            cursor.step = k;
            cursor.runs = 1;
            stop_short(where + tag + "the log begins after its first lines (it shows /" + expect.lines[k].source + "/ first)");
            break;
          }
      // A service is judged by its first run, unless by each: the lines of
      // its later runs (a restarted echo service timing out) are not held.
      const bool first_run_only = program.service && !program.each_run;
      bool wrong_here = false;
      for (const ReadLine* line : lines) {
        if (first_run_only && cursor.step == expect.lines.size() && !(expect.then && expect.then->matches(line->text)))
          break;
        if (!advance(expect, cursor, line->text)) {
          // Its first line again before the rest: that run ended short and
          // another began (a service restarted, a program started again).
          if (cursor.step > 0 && cursor.step < expect.lines.size() && expect.lines.front().matches(line->text))
            differ(where + tag + "ends before /" + expect.lines[cursor.step].source + "/, then starts again", false);
          else
            differ(where + tag + shown_text(line->text) + " (expected " + expected_next(expect, cursor) + ")", true,
                   line->text);
          wrong_here = true;
          break;
        }
      }
      if (!wrong_here && cursor.runs <= 1 && cursor.step < expect.lines.size()) {
        if (covered) differ(where + tag + "ends before /" + expect.lines[cursor.step].source + "/", false);
        else stop_short(where + tag + "the log ends before /" + expect.lines[cursor.step].source + "/");
      }
      // A service that fails at once is started again until the supervisor
      // gives up: as often as its policy allows, no more and no fewer.
      if (!wrong_here && program.gives_up) {
        const std::size_t due = SupervisorPolicy{}.max_starts;
        const std::size_t starts = std::size_t(std::count_if(lines.begin(), lines.end(), [&](const ReadLine* line) {
          return expect.lines.front().matches(line->text);
        }));
        const std::string counted = where + tag + "started " + std::to_string(starts) +
                                    (starts == 1 ? " time" : " times") + "; a sound supervisor starts it " +
                                    std::to_string(due) + " times, then gives up";
        if (starts > due) excess = true;
        if (starts > due || (starts < due && covered && (log.boots[b].opened || log.whole))) differ(counted, false);
        else if (starts < due) stop_short(counted + " (the log does not show the whole boot)");
      }
      if (const std::optional<std::string> later = line_after_restart(program.name)) {
        if (earlier_boot_wrote && !LineRule(*later).matches(lines.front()->text)) {
          std::string seen = where + tag + shown_text(lines.front()->text) + " where an earlier boot left its file";
          if (log.same_store) differ(seen + " (expected /" + *later + "/)", true, lines.front()->text);
          else if (log.notes)
            log.notes->push_back(seen + ": its store was fresh, or not kept (--same-store holds it to the file)");
        }
        earlier_boot_wrote = earlier_boot_wrote || std::any_of(lines.begin(), lines.end(), [&](const ReadLine* line) {
                               return std::any_of(expect.lines.begin(), expect.lines.end(),
                                                  [&](const LineRule& r) { return r.matches(line->text); });
                             });
      }
    }
    judgement.holds = differs.empty();
    judgement.finished = unfinished.empty();
    judgement.wrong_line = wrong;
    judgement.excess = excess && !wrong;
    judgement.first_wrong = std::move(wrong_text);
    judgement.problem = !differs.empty() ? differs : unfinished;
    judgement.expects_nothing = expect.lines.empty();
    judgements.push_back(std::move(judgement));
  }
  // A program that prints nothing is seen to hold only in a boot the log
  // shows to its end, or in which every program that prints was seen to
  // its last line: else the log may stop before its first.
  const bool some_boot_covered = std::any_of(log.boots.begin(), log.boots.end(), [&](const BootSpan& boot) {
    return log.whole || boot.ended;
  });
  const bool printers_done = std::all_of(judgements.begin(), judgements.end(), [](const ProgramJudgement& judgement) {
    return judgement.expects_nothing || (judgement.seen && judgement.finished);
  });
  for (ProgramJudgement& judgement : judgements)
    if (judgement.expects_nothing && !judgement.seen && judgement.holds && !some_boot_covered && !printers_done) {
      judgement.finished = false;
      judgement.problem = "[" + judgement.program + "] prints nothing; the log stops before it shows a boot to its end";
    }
  return judgements;
}

}  // namespace sim
