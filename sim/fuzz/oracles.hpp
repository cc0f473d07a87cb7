// What each program may show under any kernel answer: the marker lines it
// documents, in the orders it can print them, and the end tied to each
// order. A transcript is cut into lines (it must end in "\n" or be empty),
// each line becomes one letter by the first line pattern it matches (a line
// no pattern matches is undocumented), and the letters must match one
// outcome's sequence, whose ends then say how the program may have ended.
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

// The programs with an oracle, in the system's order.
const std::vector<std::string>& fuzzed_programs();

// Nothing when the transcript and end are allowed; else what is wrong.
std::optional<std::string> judge_run(const std::string& program, const std::string& console, const End& end);

// A short name of the outcome (its last line's marker, or "stopped"), to
// count how many runs reached which outcome.
std::string outcome_label(const std::string& console, const End& end);

}  // namespace sim::fuzz
