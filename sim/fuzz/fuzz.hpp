// `velmora-sim fuzz`: runs each program many times, each run alone against
// a FuzzAnswerer, and judges every run by the program's oracle. A run the
// oracle refuses is a finding: its seed, run number, transcript, end and
// call log are printed, and the command fails.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "model/result.hpp"
#include "runner/runner.hpp"

namespace sim::fuzz {

struct FuzzOptions {
  u64 seed = 1;
  u64 runs = 100;
  std::optional<u64> only_run;          // replay this one run
  std::vector<std::string> programs;    // empty: every program with an oracle
  std::string bin_dir;
  u64 call_budget = 2000;
  double time_limit_seconds = 0.5;      // each run
  bool show_every_run = false;          // one line per run, and the call log of a replayed run
  std::string backend = default_backend();  // the runner backend
};

// Prints one summary line per program (outcomes and how often each was
// reached) and every finding; returns the number of findings.
u64 run_fuzz(const FuzzOptions& options, std::ostream& out);

}  // namespace sim::fuzz
