/*
 * Turns fuzz campaigns and their per-run results to and from JSON, merges the results of shards of
 * one campaign, and prints the report. Each shard's file is written by results_json and read back
 * by results_from_json, which checks its kind and shard numbering. merge_results then demands that
 * every shard belong to the same campaign and split, with each index from 1 to the count given
 * once and no run given twice. print_report groups the units by the campaign's program order and
 * returns the findings count.
 */
#include "fuzz/campaign.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "model/console.hpp"

namespace sim::fuzz {

namespace {

using json = nlohmann::json;

// A unit with no problem is written with a null "finding"; unit_of reads that back as no problem.
json unit_value(const UnitResult& unit) {
  return json{{"program", unit.program},
              {"run", unit.run},
              {"outcome", unit.outcome},
              {"calls", unit.calls},
              {"finding", unit.problem ? json(*unit.problem) : json(nullptr)},
              {"text", unit.text},
              {"seconds", unit.seconds}};
}

// Every key is required: at() throws on a missing one, and results_from_json adds the file's
// source to the message.
UnitResult unit_of(const json& value) {
  UnitResult unit;
  unit.program = value.at("program").get<std::string>();
  unit.run = value.at("run").get<u64>();
  unit.outcome = value.at("outcome").get<std::string>();
  unit.calls = value.at("calls").get<u64>();
  if (!value.at("finding").is_null()) unit.problem = value.at("finding").get<std::string>();
  unit.text = value.at("text").get<std::string>();
  unit.seconds = value.at("seconds").get<double>();
  return unit;
}

json campaign_value(const Campaign& campaign) {
  // A null "run" means the campaign fuzzes every run, not one.
  return json{{"seed", campaign.seed},
              {"runs", campaign.runs},
              {"run", campaign.only_run ? json(*campaign.only_run) : json(nullptr)},
              {"calls", campaign.call_budget},
              {"time_limit", campaign.time_limit_seconds},
              {"backend", campaign.backend},
              {"programs", campaign.programs}};
}

Campaign campaign_of(const json& value) {
  Campaign campaign;
  campaign.seed = value.at("seed").get<u64>();
  campaign.runs = value.at("runs").get<u64>();
  if (!value.at("run").is_null()) campaign.only_run = value.at("run").get<u64>();
  campaign.call_budget = value.at("calls").get<u64>();
  campaign.time_limit_seconds = value.at("time_limit").get<double>();
  campaign.backend = value.at("backend").get<std::string>();
  campaign.programs = value.at("programs").get<std::vector<std::string>>();
  return campaign;
}

std::string campaign_text(const Campaign& campaign) {
  std::string programs;
  for (const std::string& program : campaign.programs) programs += (programs.empty() ? "" : ",") + program;
  return "seed " + std::to_string(campaign.seed) + ", " + std::to_string(campaign.runs) + " runs, " +
         std::to_string(campaign.call_budget) + " calls, backend " + campaign.backend + ", programs " + programs;
}

}  // namespace

// Program-major numbering: with 100 runs, program 2 run 5 is unit 205; a run at or beyond runs
// collides with the next program.
u64 unit_index(const Campaign& campaign, std::size_t program, u64 run) { return u64(program) * campaign.runs + run; }

std::string unit_json(const UnitResult& unit) { return unit_value(unit).dump(); }

UnitResult unit_from_json(const std::string& text) { return unit_of(json::parse(text)); }

std::string results_json(const CampaignResults& results) {
  json units = json::array();
  u64 findings = 0;
  for (const UnitResult& unit : results.units) {
    units.push_back(unit_value(unit));
    if (unit.problem) ++findings;
  }
  // The findings count is derived from the units and is not read back; dump(1) indents by one
  // space.
  return json{{"kind", "fuzz"},
              {"campaign", campaign_value(results.campaign)},
              {"shard", {{"index", results.shard.index}, {"count", results.shard.count}}},
              {"findings", findings},
              {"units", units}}
             .dump(1) +
         "\n";
}

CampaignResults results_from_json(const std::string& text, const std::string& source) {
  try {
    json value = json::parse(text);
    if (value.at("kind") != "fuzz") throw std::runtime_error("not the results of fuzz");
    CampaignResults results;
    results.campaign = campaign_of(value.at("campaign"));
    results.shard = Shard{value.at("shard").at("index").get<u64>(), value.at("shard").at("count").get<u64>()};
    // Shards number from 1: a count of 0, an index of 0, or an index above the count is rejected.
    if (results.shard.count == 0 || results.shard.index == 0 || results.shard.index > results.shard.count)
      throw std::runtime_error("shard " + results.shard.text() + " is no shard");
    for (const json& unit : value.at("units")) results.units.push_back(unit_of(unit));
    return results;
  } catch (const std::exception& error) {
    throw std::runtime_error(source + ": " + error.what());
  }
}

CampaignResults merge_results(const std::vector<CampaignResults>& shards) {
  if (shards.empty()) throw ShardError("no shard results to merge");
  const CampaignResults& first = shards.front();
  // Indexes given by shard.index - 1, so it relies on each index lying from 1 to the count, as
  // results_from_json checks.
  std::vector<bool> given(first.shard.count, false);
  for (const CampaignResults& shard : shards) {
    if (shard.campaign != first.campaign)
      throw ShardError("shards of different campaigns: " + campaign_text(first.campaign) + " and " +
                       campaign_text(shard.campaign));
    if (shard.shard.count != first.shard.count)
      throw ShardError("shards of different splits: " + first.shard.text() + " and " + shard.shard.text());
    if (given[shard.shard.index - 1]) throw ShardError("shard " + shard.shard.text() + " is given twice");
    given[shard.shard.index - 1] = true;
  }
  for (u64 index = 1; index <= first.shard.count; ++index)
    if (!given[index - 1])
      throw ShardError("shard " + Shard{index, first.shard.count}.text() + " is missing");
  // The merged results carry a default Shard, so the report prints no shard.
  CampaignResults merged{first.campaign, Shard{}, {}};
  std::map<std::string, std::size_t> order;
  for (std::size_t i = 0; i < first.campaign.programs.size(); ++i) order[first.campaign.programs[i]] = i;
  for (const CampaignResults& shard : shards)
    for (const UnitResult& unit : shard.units) {
      if (!order.count(unit.program))
        throw ShardError("shard " + shard.shard.text() + " holds a run of " + unit.program +
                         ", which its campaign does not fuzz");
      merged.units.push_back(unit);
    }
  // Orders by the campaign's program list, then run; duplicate runs end up next to each other for
  // the check that follows.
  std::sort(merged.units.begin(), merged.units.end(), [&](const UnitResult& a, const UnitResult& b) {
    return std::pair(order[a.program], a.run) < std::pair(order[b.program], b.run);
  });
  for (std::size_t i = 1; i < merged.units.size(); ++i)
    if (merged.units[i].program == merged.units[i - 1].program && merged.units[i].run == merged.units[i - 1].run)
      throw ShardError("run " + std::to_string(merged.units[i].run) + " of " + merged.units[i].program +
                       " is in two shards");
  return merged;
}

u64 print_report(const CampaignResults& results, std::ostream& out, const std::string& last_note) {
  u64 findings = 0;
  for (const std::string& program : results.campaign.programs) {
    std::map<std::string, u64> outcomes;
    u64 runs = 0, silent = 0;
    double seconds = 0;
    for (const UnitResult& unit : results.units) {
      if (unit.program != program) continue;
      out << unit.text;
      ++runs;
      seconds += unit.seconds;
      ++outcomes[unit.outcome];
      if (unit.problem) ++findings;
      // A run counts as silent only among the first kSilentRuns runs and only when it made no
      // call.
      if (unit.run < kSilentRuns && unit.calls == 0) ++silent;
    }
    // A program with no units here is skipped, so a shard reports only its own programs.
    if (runs == 0) continue;  // none of this shard's
    out << escaped(program) << ": " << runs << (runs == 1 ? " run" : " runs") << " in " << static_cast<u64>(seconds * 1000)
        << " ms;";
    for (const auto& [label, count] : outcomes) out << " " << count << "x [" << escaped(label) << "]";
    // The note appears only when every one of the first kSilentRuns runs was silent and the
    // campaign covers all runs.
    if (!results.campaign.only_run && silent == kSilentRuns)
      out << " (no call in " << kSilentRuns << " runs: the rest would be the same)";
    out << "\n";
  }
  out << (findings == 0 ? "no findings" : std::to_string(findings) + " findings") << " (seed "
      << results.campaign.seed << (results.shard.whole() ? "" : ", shard " + results.shard.text()) << ")" << last_note << "\n";
  out.flush();
  return findings;
}

}  // namespace sim::fuzz
