// Putting programs' lines back together from the runs of a shared console.
//
// A program writes a marker line piece by piece (the fixed text, then a
// number, then "\n"), and the console keeps no order between programs: two
// programs' pieces can meet inside one line, the rest of a line follow on
// the next, and a kernel's own line come in between. Where the log's tags
// leave a line's writers open, the runs are read against every program's
// expected lines (expected_lines.hpp): a search over which writer each piece
// belongs to, pieces ending where another writer can begin, each line feed
// closing the line of the writer whose pieces make one of its expected
// lines. The first reading in which every program's pieces close into
// expected lines wins, longest pieces first; a run that no such reading
// explains (a faulty kernel's wrong line among them) is taken as its tag
// says, its line going on in its writer's next piece where another writer's
// piece cut it off (or, untagged, as the line of the
// program its text names, or the kernel's), so a faulty kernel's wrong line
// still counts against its program.
//
// The same search demultiplexes a console with no tags at all. The search
// is bounded (a few runs at a time, a step budget per log): past the budget
// runs are taken as they stand.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "defects/expected_lines.hpp"
#include "defects/log_prefix.hpp"

namespace sim {

// A program's line as read from the log.
struct ReadLine {
  std::size_t program = 0;
  std::string text;
  std::size_t line = 0;      // the log line it ended on
  bool interleaved = false;  // put together from pieces others' pieces cut into
  bool cut = false;          // its end is missing (its program ended, or the log did): no marker
};

struct Demuxed {
  std::vector<ReadLine> lines;           // in the order they ended
  std::vector<std::size_t> program_log_lines;  // log lines holding a program's piece
  bool budget_spent = false;             // some runs were taken as they stand for want of steps
};

// A line its program's end cut off while it was being written, as our
// console shows it.
inline constexpr std::string_view kNoLineFeed = " (no line feed)";

// `tagged`: the log marks its program lines, so an untagged line opens no
// program's line (it may only continue one). `steps`: the search budget
// left, shared by the boots of one log.
Demuxed demultiplex(const std::vector<Run>& runs, const KnownPrograms& programs, bool tagged, std::size_t& steps);

// The program whose line a text is by its text alone: one of its expected
// lines, a sign's line of it, its name in the marker's first words, or the
// beginning of its expected lines; nothing when no program stands out.
std::optional<std::size_t> program_of_text(std::string_view text, const KnownPrograms& programs);

}  // namespace sim
