// Diagnosis from a console log of any kernel: each program's marker lines
// judged against what the manifest expects of it, and the defects of the
// catalogue that account for what differs, or the plain statement that none
// does.
//
// A log is foreign input and read as such (the pieces live beside this
// file): its lines cleaned of escape sequences and CR, their timestamps set
// apart (log_text.hpp); the form in which it names programs recognised or
// given (log_prefix.hpp); lines in which programs' pieces met put back
// together (demux.hpp); its boots found (log_boots.hpp); each boot's
// programs judged on their own, and what one boot leaves in the store read
// in the next (log_judge.hpp); the catalogue's defects weighed against what
// differs (weighing.hpp).
//
// Nothing passes unread: a program is held to hold only where its lines
// were seen to the end. A log that does not show a boot to its end (cut
// short, or a boot still running) leaves the programs it stops before
// unfinished rather than wrong, and fires no sign that rests on something
// not having happened. Only console lines are judged: how a program ended
// is not in a log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "defects/catalogue.hpp"
#include "judge/manifest.hpp"

namespace sim {

inline constexpr std::string_view kOurPrefix = R"(\[([A-Za-z0-9._-]+)\] (.*))";

struct DiagnoseOptions {
  std::string prefix;          // a regular expression, group 1 the program, group 2 the text; empty: recognise the form
  std::string boot_separator;  // a line that begins a boot; empty: the default banners
  std::string boot_end;        // a line that ends a boot; empty: the default end lines
  bool whole = false;          // the log shows each of its boots to its end
  bool same_store = false;     // its boots share one store (a machine rebooted, not a fresh test run)
  std::vector<std::string> programs;  // judge only these (empty: every program the manifest expects something of)
  // Weigh the catalogue without these: how diagnose answers a fault the
  // catalogue does not hold, measured on the consoles of those it does.
  std::vector<Defect> left_out;
};

struct ProgramJudgement {
  std::string program;
  bool seen = false;        // the log has lines of it
  bool holds = true;        // false: what it printed differs from a sound kernel's
  bool finished = true;     // false: the log does not show all it had to print
  bool wrong_line = false;  // it differs by a line a sound kernel does not print, not only by stopping
  bool excess = false;      // it differs by printing its lines more often than a sound kernel, not fewer
  std::string first_wrong;  // that line, as read
  bool expects_nothing = false;  // a sound kernel's log has no line of it
  std::string problem;      // the first difference, or what the log does not show
  std::vector<std::string> lines;  // its lines as read
  std::string verdict() const;     // "holds", "differs", "unfinished" or "not seen"
};

struct Suspect {
  Defect defect;
  double score = 0;
  std::size_t rank = 0;                // from 1; equal scores share a rank
  unsigned signs = 0;                  // its signs the log shows
  std::vector<std::string> evidence;   // "[program] text" lines pointing to it, or the differing markers
  std::vector<std::string> explains;   // programs that differ and that it accounts for
  std::vector<std::string> leaves;     // programs with a wrong line it does not account for
  std::vector<std::string> contradicted_by;  // what the log shows against it
};

struct Facility {
  std::string name;
  std::vector<std::string> programs;  // its programs that differ
};

struct BootSummary {
  std::size_t first = 0, last = 0;  // log lines
  std::string opened_by, ended_by;  // empty: the log does not show it
  std::optional<double> seconds;
};

struct Diagnosis {
  std::vector<ProgramJudgement> programs;  // the judged ones, in the manifest's order
  std::vector<Suspect> suspects;           // catalogue defects that account for everything that differs, best first
  std::vector<Suspect> partial;            // defects whose signs show but that leave something unexplained
  bool no_match = false;                   // something differs and no catalogue defect accounts for it
  std::vector<Facility> facilities;        // where the programs that differ belong, most first
  std::vector<BootSummary> boots;
  std::string form;                        // how the log names programs, as read
  std::string unreadable;                  // non-empty: why no line could be read as a program's
  std::vector<std::string> interleaved;    // lines put together from pieces, "[program] text (log line N)"
  std::vector<std::string> notes;          // observations that are no verdict
  std::size_t lines = 0;                   // log lines holding a program's line or piece
  std::size_t ignored = 0;                 // lines of other origin (the kernel's own log, banners, noise)
  std::size_t log_lines = 0;
  std::string last_line;                   // the log's last line, as shown
  bool ends_mid_line = false;              // the log's last line has no line feed
  bool search_spent = false;               // some lines were taken as they stand for want of search steps

  // 0: every judged program was seen to the end and holds; 1: something
  // differs; 4: the log does not show every judged program to its end;
  // 5: no line could be read as a program's (empty log, unknown form).
  int status() const;
};

inline constexpr int kDiagnoseHolds = 0, kDiagnoseDiffers = 1, kDiagnosePartial = 4, kDiagnoseUnread = 5;

// Throws std::invalid_argument for a pattern that is no regular expression
// (a prefix pattern also needs two groups) or a program the manifest lacks.
Diagnosis diagnose(std::string_view log, const Manifest& manifest, const DiagnoseOptions& options = {});
Diagnosis diagnose(std::string_view log, const Manifest& manifest, std::string_view prefix);

std::string describe_diagnosis(const Diagnosis& diagnosis);
// {"verdicts": [{"program", "verdict", "lines"}], "suspects": [{"defect",
// "facility", "score", "evidence"}], "no_match", "facilities": [names]}: the
// form tools read, and nothing more.
std::string diagnosis_json(const Diagnosis& diagnosis);
// The same keys with all the rest beside them: each program's problem, the
// suspects' ranks and what they explain, the partial matches, the status,
// coverage, boots, the form read, interleaved lines and notes.
std::string diagnosis_detail_json(const Diagnosis& diagnosis);

}  // namespace sim
