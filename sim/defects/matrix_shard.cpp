/*
 * Writes one shard's matrix results as JSON, reads them back, and merges every shard of a campaign
 * into one matrix. matrix_shard_json extends matrix_json with the campaign (backend, rows,
 * programs, limits, repeat), the shard's index and count, and each boot record.
 * matrix_shard_from_json rebuilds a MatrixShard from that text. merge_matrix checks that all
 * shards share one campaign and one split and that each shard is given once, puts each row at its
 * campaign position, and hands them to assemble_matrix.
 */
#include "defects/matrix_shard.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace sim {

namespace {

using json = nlohmann::json;

}  // namespace

std::string matrix_shard_json(const Matrix& matrix, const MatrixSettings& settings) {
  // Starting from matrix_json keeps everything it writes; the shard-specific keys are added beside
  // it.
  json value = json::parse(matrix_json(matrix));
  std::vector<std::string> rows;
  // These are the whole campaign's rows, not only the ones this shard ran, so a merge can place
  // every row by its position.
  for (Defect defect : matrix_rows(settings)) rows.emplace_back(defect_info(defect).name);
  value["kind"] = "matrix";
  value["campaign"] = json{{"backend", settings.runner.name},
                           {"rows", rows},
                           {"programs", matrix.columns},
                           {"ticks_per_second", settings.ticks_per_second},
                           {"boot_limit", settings.boot_limit_seconds},
                           {"program_limit", settings.program_limit_seconds},
                           {"repeat", std::max(1u, settings.repeat)}};
  value["shard"] = json{{"index", settings.shard.index}, {"count", settings.shard.count}};
  // Each record is parsed after boot_record_json, so it is embedded as a JSON object rather than
  // as a string.
  auto records_of = [](const std::vector<BootRecord>& list) {
    json all = json::array();
    for (const BootRecord& record : list) all.push_back(json::parse(boot_record_json(record)));
    return all;
  };
  json records = json::array();
  for (const MatrixRow& row : matrix.rows)
    records.push_back(json{{"defect", defect_info(row.defect).name},
                           {"record", json::parse(boot_record_json(row.record))},
                           {"reruns", records_of(row.reruns)}});
  value["records"] = json{{"sound", json::parse(boot_record_json(matrix.sound))},
                          {"sound_runs", matrix.sound_runs},
                          {"sound_others", records_of(matrix.sound_others)},
                          {"rows", records}};
  return value.dump(2) + "\n";
}

MatrixShard matrix_shard_from_json(const std::string& text, const std::string& source) {
  try {
    json value = json::parse(text);
    if (value.at("kind") != "matrix") throw std::runtime_error("not the results of matrix");
    MatrixShard shard;
    // Kept as dumped text: merge_matrix compares campaigns by string equality, so any difference
    // in backend, rows, programs, limits or repeat separates two shards.
    shard.campaign = value.at("campaign").dump();
    shard.shard = Shard{value.at("shard").at("index").get<u64>(), value.at("shard").at("count").get<u64>()};
    // Indices run from 1 to count; for example, 3 of 2 or 0 of 2 is rejected here, which
    // merge_matrix relies on when it indexes by index - 1.
    if (shard.shard.count == 0 || shard.shard.index == 0 || shard.shard.index > shard.shard.count)
      throw std::runtime_error("shard " + shard.shard.text() + " is no shard");
    shard.columns = value.at("campaign").at("programs").get<std::vector<std::string>>();
    shard.rows = value.at("campaign").at("rows").get<std::vector<std::string>>();
    const json& records = value.at("records");
    shard.sound = boot_record_from_json(records.at("sound").dump());
    shard.sound_runs = records.at("sound_runs").get<unsigned>();
    // sound_others and reruns may be absent and then count as none.
    for (const json& other : records.value("sound_others", json::array()))
      shard.sound_others.push_back(boot_record_from_json(other.dump()));
    for (const json& row : records.at("rows")) {
      std::string name = row.at("defect").get<std::string>();
      auto defect = defect_by_name(name);
      if (!defect) throw std::runtime_error("no such defect: " + name);
      // The shown record comes first and its reruns follow, the order RowRuns expects.
      RowRuns runs{*defect, {boot_record_from_json(row.at("record").dump())}};
      for (const json& rerun : row.value("reruns", json::array())) runs.runs.push_back(boot_record_from_json(rerun.dump()));
      shard.records.push_back(std::move(runs));
    }
    shard.repeat = value.at("campaign").value("repeat", 1u);
    for (const json& span : value.value("load", json::array()))
      shard.load.push_back(LoadSpan{shard.shard.whole() ? "" : shard.shard.text(), span.value("start", ""),
                                    span.value("end", "")});
    return shard;
  } catch (const std::exception& error) {
    // Any missing key, wrong type or bad value is reported with the source it came from.
    throw std::runtime_error(source + ": " + error.what());
  }
}

Matrix merge_matrix(const std::vector<MatrixShard>& shards) {
  if (shards.empty()) throw ShardError("no shard results to merge");
  const MatrixShard& first = shards.front();
  std::vector<bool> given(first.shard.count, false);
  for (const MatrixShard& shard : shards) {
    if (shard.campaign != first.campaign)
      throw ShardError("shards of different campaigns: " + first.campaign + " and " + shard.campaign);
    if (shard.shard.count != first.shard.count)
      throw ShardError("shards of different splits: " + first.shard.text() + " and " + shard.shard.text());
    if (given[shard.shard.index - 1]) throw ShardError("shard " + shard.shard.text() + " is given twice");
    given[shard.shard.index - 1] = true;
  }
  // Every index must be present: with count 3 and only shards 1 and 3 given, shard 2 of 3 is
  // missing.
  for (u64 index = 1; index <= first.shard.count; ++index)
    if (!given[index - 1]) throw ShardError("shard " + Shard{index, first.shard.count}.text() + " is missing");

  // Each row where the whole campaign has it, and from the shard that owns it.
  std::map<std::string, std::size_t> position;
  // Positions come from the first shard's list; since campaigns match, every shard lists the same
  // rows.
  for (std::size_t i = 0; i < first.rows.size(); ++i) position[first.rows[i]] = i;
  std::vector<std::optional<RowRuns>> rows(first.rows.size());
  for (const MatrixShard& shard : shards)
    for (const RowRuns& runs : shard.records) {
      std::string name(defect_info(runs.defect).name);
      auto at = position.find(name);
      // owns takes the zero-based position, the same numbering MatrixSettings.shard uses for the
      // catalogue.
      if (at == position.end() || !shard.shard.owns(at->second))
        throw ShardError("shard " + shard.shard.text() + " holds the row " + name + ", which is not its own");
      if (rows[at->second]) throw ShardError("the row " + name + " is in two shards");
      rows[at->second] = runs;
    }
  std::vector<RowRuns> ordered;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i]) throw ShardError("the row " + first.rows[i] + " is in no shard");
    ordered.push_back(*rows[i]);
  }
  // The sound kernel shown is the first shard's whose record holds, or else the first shard's,
  // with its run count and other runs.
  const MatrixShard* sound = &first;
  for (const MatrixShard& shard : shards)
    if (boot_holds(shard.sound)) {
      sound = &shard;
      break;
    }
  Matrix matrix = assemble_matrix(first.columns, sound->sound, sound->sound_runs, sound->sound_others, ordered, first.repeat);
  for (const MatrixShard& shard : shards)
    for (const LoadSpan& span : shard.load) matrix.load.push_back(span);
  return matrix;
}

}  // namespace sim
