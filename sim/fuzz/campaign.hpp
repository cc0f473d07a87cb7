// A fuzz campaign as units (one run of one program), their results and the
// report of them: one shape for a whole campaign, for one shard of it and
// for shards merged, so that the merge reports exactly what one run would.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "model/result.hpp"
#include "system/shard.hpp"

namespace sim::fuzz {

// A program whose first kSilentRuns runs make no call never meets an
// answer: every later run would be these again, and none is made.
inline constexpr u64 kSilentRuns = 3;

// What makes runs one campaign: shards merge only when all of this agrees.
struct Campaign {
  u64 seed = 1;
  u64 runs = 100;
  std::optional<u64> only_run;
  u64 call_budget = 2000;
  double time_limit_seconds = 0.5;
  std::string backend;
  std::vector<std::string> programs;
  bool operator==(const Campaign&) const = default;
};

// Where a run stands in the whole campaign: programs in order, each one's
// runs in order. A shard takes the units whose index it owns.
u64 unit_index(const Campaign& campaign, std::size_t program, u64 run);

struct UnitResult {
  std::string program;
  u64 run = 0;
  std::string outcome;                 // the oracle's label of how the run went
  u64 calls = 0;                       // of the fuzzed program
  std::optional<std::string> problem;  // a finding: what the oracle refused
  std::string text;                    // what the report prints for the run (the finding, a verbose line)
  double seconds = 0;
};

std::string unit_json(const UnitResult& unit);
UnitResult unit_from_json(const std::string& text);

struct CampaignResults {
  Campaign campaign;
  Shard shard;
  std::vector<UnitResult> units;  // by program, then run
};

// As written by `fuzz --json` and read by `merge`.
std::string results_json(const CampaignResults& results);
// Throws std::runtime_error naming source when the text is no fuzz result.
CampaignResults results_from_json(const std::string& text, const std::string& source);

// The units of shards of one campaign as one run of all of it. Throws
// ShardError when they are of different campaigns, or a shard is missing
// or given twice.
CampaignResults merge_results(const std::vector<CampaignResults>& shards);

// Each program's lines (its runs' texts, then a summary of outcomes) and
// the last line; answers the number of findings.
// last_note ends the last line (programs left out, say).
u64 print_report(const CampaignResults& results, std::ostream& out, const std::string& last_note = {});

}  // namespace sim::fuzz
