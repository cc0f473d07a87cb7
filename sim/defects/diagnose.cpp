/*
 * Reads a console log against a manifest's programs and reports which markers hold, which differ,
 * and which catalogue defects could explain the difference. `diagnose` runs the log through a
 * fixed pipeline: it splits lines by the naming form the log uses, demultiplexes the runs into
 * program lines within a step budget, splits the log into boots, judges each program, and then
 * weighs defects, collecting everything in a `Diagnosis`. `describe_diagnosis` renders that result
 * as text. `diagnosis_json` and `diagnosis_detail_json` render it as JSON, both taking verdicts
 * and status from the same `verdict()` and `status()` precedence.
 */
#include "defects/diagnose.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "defects/demux.hpp"
#include "defects/log_boots.hpp"
#include "defects/log_judge.hpp"
#include "defects/log_prefix.hpp"
#include "defects/log_text.hpp"
#include "defects/weighing.hpp"

namespace sim {

namespace {

// Steps of the search for interleaved pieces, for a whole log: enough for
// thousands of knots, and a bound on what a hostile log can cost.
constexpr std::size_t kSearchSteps = 400'000;

// Formats with two decimals, so 3.14159 becomes "3.14"; `snprintf` never writes past the 16-byte
// buffer.
std::string score_text(double score) {
  char text[16];
  std::snprintf(text, sizeof text, "%.2f", score);
  return text;
}

// Puts the separator only before names after the first, so {"a", "b"} gives "a, b" and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& names, const char* separator = ", ") {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : separator) + name;
  return text;
}

// Collects the names of the judged programs that `pick` accepts, keeping the order of
// `diagnosis.programs`.
std::vector<std::string> where(const Diagnosis& diagnosis, bool (*pick)(const ProgramJudgement&)) {
  std::vector<std::string> names;
  for (const ProgramJudgement& judgement : diagnosis.programs)
    if (pick(judgement)) names.push_back(judgement.program);
  return names;
}

// These three tests follow `verdict()` below case by case, so each program falls under at most one
// of them; a program that holds, finished and was seen falls under none.
bool differs(const ProgramJudgement& judgement) { return !judgement.holds; }
bool unfinished(const ProgramJudgement& judgement) { return judgement.holds && !judgement.finished; }
bool unseen(const ProgramJudgement& judgement) {
  return judgement.holds && judgement.finished && !judgement.seen && !judgement.expects_nothing;
}

// Whether some line read as a program's is one of its expected lines whole.
// Read with no tags, a log's lines go to programs on as little as a
// marker's first letter (pieces of knotted lines are that short), so a log
// in which no line is whole shows no program at all (noise, another system).
bool some_line_whole(const std::vector<ReadLine>& lines, const KnownPrograms& programs) {
  // Cut lines lack their end and cannot match whole, and a program with no expected lines has
  // nothing to match against, so both are skipped. A line counts when it matches the `then` rule
  // or any of the listed rules.
  for (const ReadLine& line : lines) {
    const std::optional<ExpectedLines>& expect = programs[line.program].expect;
    if (line.cut || !expect) continue;
    if ((expect->then && expect->then->matches(line.text)) ||
        std::any_of(expect->lines.begin(), expect->lines.end(), [&](const LineRule& rule) { return rule.matches(line.text); }))
      return true;
  }
  return false;
}

}  // namespace

// The first failing test decides, so a program that differs is never reported as unfinished. A
// program that expects nothing holds even when none of its lines was read.
std::string ProgramJudgement::verdict() const {
  if (!holds) return "differs";
  if (!finished) return "unfinished";
  if (!seen && !expects_nothing) return "not seen";
  return "holds";
}

// Precedence: any differing program wins, even in a log with unfinished programs; next comes a log
// with no program lines or an unreadable reason; then anything unfinished or unseen.
int Diagnosis::status() const {
  if (!where(*this, differs).empty()) return kDiagnoseDiffers;
  if (lines == 0 || !unreadable.empty()) return kDiagnoseUnread;
  if (!where(*this, unfinished).empty() || !where(*this, unseen).empty()) return kDiagnosePartial;
  return kDiagnoseHolds;
}

// Shorthand for callers that only set the prefix; every other option keeps its default.
Diagnosis diagnose(std::string_view log, const Manifest& manifest, std::string_view prefix) {
  DiagnoseOptions options;
  options.prefix = std::string(prefix);
  return diagnose(log, manifest, options);
}

Diagnosis diagnose(std::string_view text, const Manifest& manifest, const DiagnoseOptions& options) {
  KnownPrograms programs(manifest, options.programs);
  const BootMarks marks(options.boot_separator, options.boot_end);
  const std::vector<LogLine> lines = log_lines(text);
  // Decides which naming form the log's lines use, taking `options.prefix` into account; its
  // `ambiguity()` is non-empty when two forms fit alike.
  const LineSplitter splitter(lines, programs, options.prefix);

  Diagnosis diagnosis;
  diagnosis.log_lines = lines.size();
  diagnosis.form = splitter.describe();
  // The last line and whether it ends without a line feed feed the "Not seen to the end" report.
  if (!lines.empty()) {
    diagnosis.last_line = shown_text(lines.back().shown);
    diagnosis.ends_mid_line = !lines.back().complete;
  }

  // The reader shares the program table and points into `diagnosis.notes`; its lines and boots are
  // filled in below.
  ReadLog read{&programs, {}, {}, options.whole, options.same_store, &diagnosis.notes};
  std::vector<std::size_t> program_lines;
  // On an ambiguous form nothing is demultiplexed, so `program_lines` stays empty,
  // `diagnosis.lines` becomes 0, and the ambiguity message is chosen below.
  if (splitter.ambiguity().empty()) {
    std::vector<Run> runs;
    for (const LogLine& line : lines)
      for (Run& run : splitter.runs(line)) runs.push_back(std::move(run));
    // One budget for the whole log; `demultiplex` takes steps from it and sets `budget_spent` once
    // it runs out.
    std::size_t steps = kSearchSteps;
    Demuxed demuxed = demultiplex(runs, programs, splitter.form() != PrefixForm::none, steps);
    read.lines = std::move(demuxed.lines);
    program_lines = std::move(demuxed.program_log_lines);
    diagnosis.search_spent = demuxed.budget_spent;
    // An untagged log in which no read line is an expected line whole is dropped entirely, so it
    // is counted as unread rather than as programs that differ.
    if (splitter.form() == PrefixForm::none && !some_line_whole(read.lines, programs)) {
      read.lines.clear();
      program_lines.clear();
    }
  }
  read.boots = split_boots(lines, program_lines, marks);
  if (read.boots.empty()) read.boots.emplace_back().first = 1;
  // Boot starts are inferred from the program lines only when the marks found at most one boot.
  if (read.boots.size() == 1)
    if (std::vector<std::size_t> starts = inferred_boot_starts(read.lines, programs); !starts.empty())
      read.boots = split_at(read.boots, starts, lines);

  // Counts log lines rather than program lines: 120 log lines of which 80 hold a program's piece
  // give `lines` 80 and `ignored` 40.
  diagnosis.lines = program_lines.size();
  diagnosis.ignored = lines.size() - program_lines.size();
  // Only complete interleaved lines are listed; cut ones are left out.
  for (const ReadLine& line : read.lines)
    if (line.interleaved && !line.cut)
      diagnosis.interleaved.push_back("[" + programs[line.program].name + "] " + shown_text(line.text) + " (log line " +
                                      std::to_string(line.line) + ")");
  // `ended_by` is the boot's ending line, or "given as whole" when the caller declared the log
  // whole. It stays empty otherwise, and the text report shows that as "its end not shown".
  for (const BootSpan& boot : read.boots)
    diagnosis.boots.push_back({boot.first, boot.last, boot.opened ? shown_text(boot.opened_by) : "",
                               boot.ended || options.whole ? shown_text(boot.ended ? boot.ended_by : "given as whole") : "",
                               boot.seconds});

  // Judging comes first because the weighing of defects reads those judgements.
  diagnosis.programs = judge_log(read);
  Weighing weighing = weigh_defects(read, diagnosis.programs, options.left_out);
  diagnosis.suspects = std::move(weighing.suspects);
  diagnosis.partial = std::move(weighing.partial);
  diagnosis.no_match = weighing.no_match;
  diagnosis.facilities = std::move(weighing.facilities);

  // The reason is set after judging, so programs are still judged. The first matching case wins:
  // ambiguity, then an empty log, then a `--prefix` that matched nothing, then no recognisable
  // form.
  if (!splitter.ambiguity().empty())
    diagnosis.unreadable = "its lines name programs in two forms alike (" + splitter.ambiguity() +
                           "); give --prefix to say which";
  else if (lines.empty())
    diagnosis.unreadable = "the log is empty";
  else if (diagnosis.lines == 0 && !options.prefix.empty())
    diagnosis.unreadable = "no line of its " + std::to_string(lines.size()) + " matches the --prefix pattern";
  else if (diagnosis.lines == 0)
    diagnosis.unreadable = "no line of its " + std::to_string(lines.size()) +
                           " names a program in a form diagnose knows, nor is one a program's expected line; "
                           "give --prefix for the form it uses";
  return diagnosis;
}

std::string describe_diagnosis(const Diagnosis& diagnosis) {
  std::ostringstream out;
  // An unreadable log prints only its reason and how many programs there are, skipping every other
  // section.
  if (!diagnosis.unreadable.empty()) {
    out << "Nothing read: " << diagnosis.unreadable << ".\n";
    out << "Not seen: every program (" << diagnosis.programs.size() << ").\n";
    return out.str();
  }
  out << "Read " << diagnosis.log_lines << " lines: " << diagnosis.lines << " of programs (" << diagnosis.form << "), "
      << diagnosis.ignored << " of other origin; " << diagnosis.boots.size()
      << (diagnosis.boots.size() == 1 ? " boot.\n" : " boots.\n");
  // Boots are numbered from 1 in the report.
  for (std::size_t b = 0; b < diagnosis.boots.size(); ++b) {
    const BootSummary& boot = diagnosis.boots[b];
    out << "  boot " << b + 1 << ": lines " << boot.first << "-" << boot.last;
    if (!boot.opened_by.empty()) out << ", begins at \"" << boot.opened_by << "\"";
    if (boot.seconds) out << ", " << score_text(*boot.seconds) << " s of timestamps";
    if (!boot.ended_by.empty()) out << ", ended: " << boot.ended_by;
    else out << ", its end not shown";
    out << "\n";
  }
  if (!diagnosis.interleaved.empty()) {
    out << "Interleaved: " << diagnosis.interleaved.size() << " lines put together from pieces other writers' cut into:\n";
    for (const std::string& line : diagnosis.interleaved) out << "  " << line << "\n";
  }
  for (const std::string& note : diagnosis.notes) out << "Note: " << note << "\n";
  if (diagnosis.search_spent) out << "(the search for interleaved pieces ran out of steps: later lines taken as they stand)\n";

  out << "\nMarkers:\n";
  for (const ProgramJudgement& judgement : diagnosis.programs) {
    out << "  " << judgement.program << ": ";
    std::string verdict = judgement.verdict();
    if (verdict == "differs") out << "DIFFERS  " << judgement.problem;
    else if (verdict == "unfinished") out << "unfinished  " << judgement.problem;
    else if (verdict == "not seen") out << "not in the log";
    else out << "holds";
    out << "\n";
  }

  const std::vector<std::string> differing = where(diagnosis, differs);
  out << "\n";
  // Three cases: nothing differs and nothing is suspected; some suspects are ranked; or something
  // differs and no catalogue defect accounts for all of it.
  if (differing.empty() && diagnosis.suspects.empty()) {
    out << "Suspected defects: none; every marker seen is what a sound kernel prints\n";
  } else if (!diagnosis.suspects.empty()) {
    out << "Suspected defects, each accounting for everything that differs (equal scores share a rank):\n";
    for (std::size_t i = 0; i < diagnosis.suspects.size(); ++i) {
      const Suspect& suspect = diagnosis.suspects[i];
      // A rank is marked tied when a neighbouring suspect shares it, so ranks 1, 2, 2, 4 print
      // "1.", "2=", "2=", "4.". Only neighbours are compared, so equal ranks must sit next to each
      // other.
      const bool tied = (i > 0 && diagnosis.suspects[i - 1].rank == suspect.rank) ||
                        (i + 1 < diagnosis.suspects.size() && diagnosis.suspects[i + 1].rank == suspect.rank);
      const DefectInfo& info = defect_info(suspect.defect);
      out << "  " << suspect.rank << (tied ? "=" : ".") << " " << info.name << " (" << score_text(suspect.score)
          << ", " << info.facility << "): " << info.description << "\n";
      for (const std::string& line : suspect.evidence) out << "      " << line << "\n";
    }
  } else {
    out << "No catalogue defect matches: none accounts for everything that differs.\n";
  }
  if (!diagnosis.facilities.empty()) {
    out << "Where to look (what the programs that differ check, then what they are meant to catch or notice):";
    // The first facility is told apart by its address, so it gets a leading space and each later
    // one gets "; ".
    for (const Facility& facility : diagnosis.facilities)
      out << (&facility == &diagnosis.facilities.front() ? " " : "; ") << facility.name << " ("
          << joined(facility.programs) << ")";
    out << "\n";
  }
  if (!diagnosis.partial.empty()) {
    out << "Catalogue defects whose signs show but that leave something unexplained (not ranked):\n";
    for (const Suspect& suspect : diagnosis.partial) {
      const DefectInfo& info = defect_info(suspect.defect);
      out << "  - " << info.name << " (" << info.facility << "): accounts for "
          << (suspect.explains.empty() ? "no program that differs" : joined(suspect.explains));
      if (!suspect.leaves.empty()) out << "; not for " << joined(suspect.leaves);
      out << "\n";
      for (const std::string& line : suspect.evidence) out << "      " << line << "\n";
      for (const std::string& against : suspect.contradicted_by) out << "      against it: " << against << "\n";
    }
  }

  const std::vector<std::string> open = where(diagnosis, unfinished);
  const std::vector<std::string> missing = where(diagnosis, unseen);
  if (!open.empty() || !missing.empty()) {
    out << "\nNot seen to the end:";
    if (!open.empty()) out << " unfinished " << joined(open) << ";";
    if (!missing.empty()) out << " not in the log " << joined(missing) << ";";
    // The log's end is placed in its last boot, with the last line's shown text.
    out << " the log ends at line " << diagnosis.log_lines << (diagnosis.ends_mid_line ? " (mid-line)" : "")
        << ", in boot " << diagnosis.boots.size() << ": \"" << diagnosis.last_line << "\"\n";
  }
  // An unread status prints no verdict line here.
  switch (diagnosis.status()) {
    case kDiagnoseHolds: out << "\nVerdict: every program seen to the end holds.\n"; break;
    case kDiagnoseDiffers: out << "\nVerdict: DIFFERS (" << joined(differing) << ").\n"; break;
    case kDiagnosePartial: out << "\nVerdict: INCOMPLETE, the log does not show every program to its end.\n"; break;
    default: break;
  }
  return out.str();
}

// A compact form holding verdicts, suspects, `no_match` and facility names. The `replace` handler
// turns invalid UTF-8 taken from the log into replacement characters instead of throwing.
std::string diagnosis_json(const Diagnosis& diagnosis) {
  using json = nlohmann::ordered_json;
  json verdicts = json::array();
  for (const ProgramJudgement& judgement : diagnosis.programs)
    verdicts.push_back({{"program", judgement.program}, {"verdict", judgement.verdict()}, {"lines", judgement.lines}});
  json suspects = json::array();
  for (const Suspect& suspect : diagnosis.suspects) {
    const DefectInfo& info = defect_info(suspect.defect);
    suspects.push_back(
        {{"defect", info.name}, {"facility", info.facility}, {"score", suspect.score}, {"evidence", suspect.evidence}});
  }
  json facilities = json::array();
  for (const Facility& facility : diagnosis.facilities) facilities.push_back(facility.name);
  json result = {{"verdicts", verdicts}, {"suspects", suspects}, {"no_match", diagnosis.no_match}, {"facilities", facilities}};
  return result.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// The full form adds problems, partial suspects, status, coverage, boots and log counts to the
// compact fields.
std::string diagnosis_detail_json(const Diagnosis& diagnosis) {
  using json = nlohmann::ordered_json;
  json verdicts = json::array();
  for (const ProgramJudgement& judgement : diagnosis.programs)
    verdicts.push_back({{"program", judgement.program},
                        {"verdict", judgement.verdict()},
                        {"lines", judgement.lines},
                        {"problem", judgement.problem}});
  // Ranked suspects carry their rank; unranked (partial) ones carry what they leave unexplained
  // and what speaks against them.
  auto suspects = [](const std::vector<Suspect>& list, bool ranked) {
    json all = json::array();
    for (const Suspect& suspect : list) {
      const DefectInfo& info = defect_info(suspect.defect);
      json one = {{"defect", info.name},   {"facility", info.facility}, {"score", suspect.score},
                  {"evidence", suspect.evidence}, {"explains", suspect.explains}};
      if (ranked) one["rank"] = suspect.rank;
      else one["leaves"] = suspect.leaves, one["contradicted_by"] = suspect.contradicted_by;
      all.push_back(std::move(one));
    }
    return all;
  };
  // `facility_programs` is keyed by facility name, so a repeated name keeps only the programs of
  // its last entry.
  json facilities = json::array(), facility_programs = json::object();
  for (const Facility& facility : diagnosis.facilities) {
    facilities.push_back(facility.name);
    facility_programs[facility.name] = facility.programs;
  }
  json boots = json::array();
  for (const BootSummary& boot : diagnosis.boots)
    boots.push_back({{"first_line", boot.first},
                     {"last_line", boot.last},
                     {"opened_by", boot.opened_by},
                     {"ended_by", boot.ended_by},
                     {"seconds", boot.seconds ? json(*boot.seconds) : json(nullptr)}});
  json result = {
      {"verdicts", verdicts},
      {"suspects", suspects(diagnosis.suspects, true)},
      {"no_match", diagnosis.no_match},
      {"facilities", facilities},
      {"facility_programs", facility_programs},
      {"partial", suspects(diagnosis.partial, false)},
      {"status", diagnosis.status()},
      {"coverage",
       {{"complete", diagnosis.lines > 0 && diagnosis.unreadable.empty() && where(diagnosis, unfinished).empty() &&
                         where(diagnosis, unseen).empty()},
        {"unfinished", where(diagnosis, unfinished)},
        {"not_seen", where(diagnosis, unseen)},
        {"log_lines", diagnosis.log_lines},
        {"last_line", diagnosis.last_line},
        {"ends_mid_line", diagnosis.ends_mid_line}}},
      {"unreadable", diagnosis.unreadable},
      {"form", diagnosis.form},
      {"boots", boots},
      {"interleaved", diagnosis.interleaved},
      {"notes", diagnosis.notes},
      {"program_lines", diagnosis.lines},
      {"other_lines", diagnosis.ignored},
  };
  return result.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace sim
