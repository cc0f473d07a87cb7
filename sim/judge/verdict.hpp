// The verdict on a process: does what it did (its console, its end, its
// calls) match what the manifest expected of it.
#pragma once

#include <string>
#include <vector>

#include "judge/manifest.hpp"
#include "model/process.hpp"

namespace sim {

struct Verdict {
  bool ok = true;
  std::vector<std::string> problems;  // one line each, empty when ok
};

// Judges a process (ended, or stopped at the end of the boot) against what
// was expected of it.
Verdict judge(const Expectation& expect, const Process& process);

// Whether the process's console already is what was expected (for a program
// expected to keep running, the boot may end once this holds).
bool console_holds(const Expectation& expect, const Process& process);

}  // namespace sim
