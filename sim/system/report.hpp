// What a system run shows people: the verdict table, the supervisor's log
// and the per-program figures. Running is system.hpp's; this only prints.
#pragma once

#include <ostream>

#include "system/system.hpp"

namespace sim {

// "flutter  exit 0  exit 0  ok" per program, then "N of M verdicts hold".
void print_verdicts(std::ostream& out, const SystemRun& run);
// The supervisor's log, one indented line per entry.
void print_supervisor_log(std::ostream& out, const SystemRun& run);
// Calls, stack high-water mark and run time per program.
void print_stats(std::ostream& out, const SystemRun& run);

}  // namespace sim
