// What each program may show under any kernel answer: the marker lines it
// documents, in the orders it can print them, and the end tied to each
// order. A transcript is cut into lines (it must end in "\n" or be empty),
// each line becomes one letter by the first line pattern it matches (a line
// no pattern matches is undocumented), and the letters must match one
// outcome's sequence, whose ends then say how the program may have ended.
// Patterns are RE2 (linear time on a program's untrusted console).
//
// A run cut short by the call budget or the time limit (ended "stopped" or
// at its time limit) may have stopped anywhere, even inside a line: only its
// complete lines and the checks across them are judged, never its order or
// its end, so a cut is never a finding by itself.
//
// Run-time checks: only metronome has one that a kernel answer can fire
// (its deadline, uptime + 200, overflows for an uptime above 2^64 - 201),
// so only metronome may end in "RING3-PANIC\n" with status 101.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/process.hpp"

namespace sim::fuzz {

// The programs that have an oracle, in the system's order.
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
