// What each program may show under any kernel answer, from its sheet's
// grammar (programs/sheet.hpp): the lines it documents, in the orders it can
// print them, and the ends tied to each order. A transcript is cut into
// lines (it must end in "\n" or be empty), each line becomes one letter by
// the first line pattern it matches (a line no pattern matches is
// undocumented; one only a faulty processor or memory prints is no answer's
// doing), and the letters must match one outcome, whose ends then say how
// the program may have ended; the sheet's check across lines must hold.
// Patterns are RE2 (linear time on a program's untrusted console).
//
// A run cut short by the call budget or the time limit (ended "stopped" or
// at its time limit) may have stopped anywhere, even inside a line: only its
// complete lines and the checks across them are judged, never its order or
// its end, so a cut is never a finding by itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/process.hpp"

namespace sim::fuzz {

// The programs that have an oracle (a sheet), by name.
std::vector<std::string> oracle_programs();
bool has_oracle(const std::string& program);

// Whether the run was ended by the call budget or the time limit.
bool cut_short(const End& end);

// Nothing when the transcript and end are allowed; else what is wrong.
std::optional<std::string> judge_run(const std::string& program, const std::string& console, const End& end);

// A short name of the outcome (its last line's marker, or "stopped"), to
// count how many runs reached which outcome.
std::string outcome_label(const std::string& console, const End& end);

}  // namespace sim::fuzz
