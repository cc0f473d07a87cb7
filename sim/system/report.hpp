// What a system run shows people: the verdict table, the summary, the
// supervisor's log, the per-program figures and the program list. Running
// is system.hpp's; this only prints. Tables are sized to their content;
// with colour on, verdicts are green or red. Whatever a program or a file
// supplied (names, console text, what a manifest expects) is shown through
// escaped() (model/console.hpp), so nothing printed here can drive a
// terminal or forge a line.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "system/call_watch.hpp"
#include "system/system.hpp"

namespace sim {

struct ReportStyle {
  bool colour = false;
};

// Colour when fd is a terminal that is not "dumb" and NO_COLOR is unset.
bool colour_wanted(int fd);

// Text of several lines escaped line by line (escaped() keeps no line feed),
// joined again by "\n"; a last line without "\n" stays without one.
std::string escaped_lines(std::string_view text);

// One program of a run as it is judged and reported: a manifest entry's
// first run, or a spawned child (shown, judged through its parent).
struct ProgramCase {
  std::string name;
  u64 pid = 0;
  bool judged = false;       // false: a child, counted with its parent
  std::string parent;        // a child's parent (its name), judged in its place
  bool ok = true;
  std::string ended;         // "exit 0", "not started", ...
  std::string expected;      // "exit 0", "child of heir-sponsor", "-"
  std::vector<std::string> reason;  // why it failed, one line each
  std::string fault;         // a fault's one-line report (rip, instruction, access), if any
  std::string registers;     // and its register dump, several lines
  std::string console;       // everything it wrote
  double seconds = 0;        // its run time
};

std::vector<ProgramCase> program_cases(const SystemRun& run);

// "program  ended  expected  verdict" per case, with the reasons below a
// failed one and a fault's report below a faulted one.
void print_verdicts(std::ostream& out, const std::vector<ProgramCase>& cases, ReportStyle style);
// "N of M verdicts hold", then "; FAILED: a, b" when some do not.
std::string summary_line(const std::vector<ProgramCase>& cases);
// The supervisor's log, one indented line per entry.
void print_supervisor_log(std::ostream& out, const SystemRun& run);
// The consoles of the cases that failed, tagged like the live console;
// nothing when every case holds.
void print_failed_consoles(std::ostream& out, const std::vector<ProgramCase>& cases);
// Per program: calls, errors, stack high-water mark against the mapped
// stack and run time; per call (like strace -c): count, errors, total and
// mean time; and a totals row with the run's wall time.
void print_stats(std::ostream& out, const SystemRun& run, const std::map<u64, std::map<u64, CallFigures>>& calls,
                 double wall_seconds, ReportStyle style = {});

// Every program: purpose, profile and the end the manifest expects; images
// of the bin folder the manifest does not start are listed after.
void print_program_list(std::ostream& out, const Manifest& manifest, const std::vector<std::string>& images);

}  // namespace sim
