// Splitting a campaign into shards and joining their results: the shard
// names, the units each shard owns, and what merge refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "defects/matrix_shard.hpp"
#include "fuzz/campaign.hpp"
#include "system/shard.hpp"

namespace {

using sim::Shard;
using sim::ShardError;
using sim::u64;
using sim::fuzz::Campaign;
using sim::fuzz::CampaignResults;
using sim::fuzz::UnitResult;

// A shard is written "index/total" with 1 <= index <= total and total >= 1; a zero, an index past
// the total, a missing side, trailing text or a sign raises ShardError.
TEST(Shard, Names) {
  struct Row {
    const char* text;
    std::optional<Shard> shard;
  } rows[] = {
      {"1/1", Shard{1, 1}}, {"2/4", Shard{2, 4}}, {"4/4", Shard{4, 4}}, {"0/4", std::nullopt},
      {"5/4", std::nullopt}, {"1/0", std::nullopt}, {"2", std::nullopt},  {"2/", std::nullopt},
      {"/4", std::nullopt},  {"a/4", std::nullopt}, {"2/4x", std::nullopt}, {"-1/4", std::nullopt},
  };
  for (const Row& row : rows) {
    if (row.shard) {
      EXPECT_EQ(sim::parse_shard(row.text), *row.shard) << row.text;
    } else {
      EXPECT_THROW(sim::parse_shard(row.text), ShardError) << row.text;
    }
  }
}

// The environment counts the index from 0, so TEST_SHARD_INDEX=0 of 4 is Shard{1, 4}; neither
// variable set means no shard, while only one set, a zero total, an index past the end or a
// non-number is refused.
TEST(Shard, FromTheEnvironment) {
  struct Row {
    const char* index;  // nullptr: unset
    const char* total;
    std::optional<Shard> shard;
    bool refused;
  } rows[] = {
      {nullptr, nullptr, std::nullopt, false}, {"0", "4", Shard{1, 4}, false}, {"3", "4", Shard{4, 4}, false},
      {"4", "4", std::nullopt, true},          {nullptr, "4", std::nullopt, true}, {"0", "0", std::nullopt, true},
      {"x", "4", std::nullopt, true},
  };
  for (const Row& row : rows) {
    // Each row sets or clears both variables, so no row sees values left over from the row before.
    row.index ? setenv("TEST_SHARD_INDEX", row.index, 1) : unsetenv("TEST_SHARD_INDEX");
    row.total ? setenv("TEST_TOTAL_SHARDS", row.total, 1) : unsetenv("TEST_TOTAL_SHARDS");
    std::string what = std::string(row.index ? row.index : "-") + " of " + (row.total ? row.total : "-");
    if (row.refused) {
      EXPECT_THROW(sim::shard_from_environment(), ShardError) << what;
    } else {
      EXPECT_EQ(sim::shard_from_environment(), row.shard) << what;
    }
  }
  // Clears both variables so later tests do not run as a shard.
  unsetenv("TEST_SHARD_INDEX");
  unsetenv("TEST_TOTAL_SHARDS");
}

// For each shard count, each of 100 units must be owned by exactly one shard; that is what lets
// merged results cover the campaign with no gaps or repeats.
TEST(Shard, TheShardsOwnEveryUnitOnce) {
  for (u64 count : {1, 2, 3, 4, 7}) {
    std::vector<int> owners(100, 0);
    for (u64 index = 1; index <= count; ++index)
      for (u64 unit = 0; unit < owners.size(); ++unit) owners[unit] += Shard{index, count}.owns(unit) ? 1 : 0;
    for (u64 unit = 0; unit < owners.size(); ++unit) EXPECT_EQ(owners[unit], 1) << unit << " of " << count << " shards";
  }
}

// A campaign of two programs, three runs each, split into `count` shards.
std::vector<CampaignResults> fuzz_shards(const Campaign& campaign, u64 count) {
  std::vector<CampaignResults> shards;
  for (u64 index = 1; index <= count; ++index) {
    // Each shard carries the whole campaign and its own split, which merge_results later compares
    // across shards.
    CampaignResults shard{campaign, Shard{index, count}, {}};
    for (std::size_t p = 0; p < campaign.programs.size(); ++p)
      for (u64 run = 0; run < campaign.runs; ++run)
        if (shard.shard.owns(sim::fuzz::unit_index(campaign, p, run)))
          shard.units.push_back(UnitResult{campaign.programs[p], run, "OK", 5, std::nullopt,
                                           campaign.programs[p] + " " + std::to_string(run) + "\n", 0.01});
    shards.push_back(shard);
  }
  return shards;
}

// The campaign every merge test starts from: two programs, three runs, seed 7, ptrace backend;
// Refusals changes one field of it at a time.
Campaign campaign() {
  Campaign c;
  c.seed = 7;
  c.runs = 3;
  c.backend = "ptrace";
  c.programs = {"mirror", "heir"};
  return c;
}

// Each shard passes through its JSON form and back, and the first and last are swapped, so the
// merge must restore program-then-run order from the units themselves, not from the order the
// shards arrive in.
TEST(FuzzMerge, ShardsJoinInTheWholeCampaignsOrderThroughTheirFiles) {
  std::vector<CampaignResults> read;
  for (const CampaignResults& shard : fuzz_shards(campaign(), 4))
    read.push_back(sim::fuzz::results_from_json(sim::fuzz::results_json(shard), "shard"));
  std::swap(read[0], read[3]);
  CampaignResults merged = sim::fuzz::merge_results(read);
  std::vector<std::pair<std::string, u64>> order;
  for (const UnitResult& unit : merged.units) order.emplace_back(unit.program, unit.run);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, u64>>{
                       {"mirror", 0}, {"mirror", 1}, {"mirror", 2}, {"heir", 0}, {"heir", 1}, {"heir", 2}}));
  // After a merge the result names the whole campaign rather than one shard.
  EXPECT_TRUE(merged.shard.whole());
}

TEST(FuzzMerge, Refusals) {
  // Builds the second of two shards from a campaign altered by change, so it disagrees with two[0]
  // in just that field.
  auto other = [](auto change) {
    Campaign c = campaign();
    change(c);
    return fuzz_shards(c, 2)[1];
  };
  // two[0] and two[1] together make a complete merge; each row below breaks it in one way.
  // Swapping the two programs also counts as another campaign, so program order must match too.
  const std::vector<CampaignResults> two = fuzz_shards(campaign(), 2);
  struct Row {
    const char* what;
    std::vector<CampaignResults> shards;
    const char* reason;
  } rows[] = {
      {"a shard missing", {two[0]}, "shard 2/2 is missing"},
      {"a shard twice", {two[0], two[1], two[1]}, "shard 2/2 is given twice"},
      {"another seed", {two[0], other([](Campaign& c) { c.seed = 8; })}, "different campaigns"},
      {"other runs", {two[0], other([](Campaign& c) { c.runs = 4; })}, "different campaigns"},
      {"other programs", {two[0], other([](Campaign& c) { c.programs = {"heir", "mirror"}; })}, "different campaigns"},
      {"another backend", {two[0], other([](Campaign& c) { c.backend = "trap"; })}, "different campaigns"},
      {"another split", {two[0], fuzz_shards(campaign(), 3)[1]}, "different splits"},
      {"a run in two shards",
       {two[0], [&] {
          // A copy of shard 2/2 that also holds the first unit of shard 1/2, so one run appears in
          // both shards although the split itself agrees.
          CampaignResults shard = two[1];
          shard.units.push_back(two[0].units.front());
          return shard;
        }()},
       "in two shards"},
      {"nothing", {}, "no shard"},
  };
  // Each row must throw ShardError with a message containing the reason; a merge that returns
  // counts as a failure.
  for (const Row& row : rows) {
    try {
      sim::fuzz::merge_results(row.shards);
      ADD_FAILURE() << row.what << ": merged";
    } catch (const ShardError& error) {
      EXPECT_NE(std::string(error.what()).find(row.reason), std::string::npos) << row.what << ": " << error.what();
    }
  }
}

// A matrix campaign of three rows split in two; a record per row.
sim::MatrixShard matrix_shard(u64 index, const char* campaign = R"({"rows":3})") {
  // Three defect rows split in two; with Shard{index, 2}, ownership of the row index decides which
  // records each shard holds.
  const std::vector<std::string> rows = {"store-not-kept", "revoke-ignored", "msg-duplicated"};
  sim::MatrixShard shard;
  // The campaign text is compared between shards, so a different text marks a shard of another
  // campaign.
  shard.campaign = campaign;
  shard.shard = Shard{index, 2};
  shard.columns = {"keepsake"};
  shard.rows = rows;
  // The sound kernel holds its single keepsake column with no problem text, the baseline each
  // defect row is compared with.
  shard.sound.holds = {true};
  shard.sound.problems = {""};
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (shard.shard.owns(i)) {
      auto defect = sim::defect_by_name(rows[i]);
      sim::BootRecord record;
      // Row 1 fails the column with a problem while rows 0 and 2 hold it, so only row 1 differs
      // from the sound kernel.
      record.holds = {i != 1};
      record.problems = {i != 1 ? "" : "missing KEEPSAKE"};
      shard.records.push_back(sim::RowRuns{*defect, {record}});
    }
  return shard;
}

// Shards handed over in reverse order must still give rows in the three names' order, and a row is
// marked changed where its verdict differs from the sound kernel's.
TEST(MatrixMerge, RowsComeBackInOrderAndAreComparedWithTheSoundKernel) {
  for (const char* name : {"store-not-kept", "revoke-ignored", "msg-duplicated"})
    ASSERT_TRUE(sim::defect_by_name(name)) << name << " is no defect of the catalogue";
  sim::Matrix matrix = sim::merge_matrix({matrix_shard(2), matrix_shard(1)});
  ASSERT_EQ(matrix.rows.size(), 3u);
  EXPECT_EQ(matrix.rows[0].defect, *sim::defect_by_name("store-not-kept"));
  EXPECT_EQ(matrix.rows[1].defect, *sim::defect_by_name("revoke-ignored"));
  EXPECT_EQ(matrix.rows[2].defect, *sim::defect_by_name("msg-duplicated"));
  EXPECT_EQ(matrix.rows[1].changed, std::vector<bool>{true});
  EXPECT_EQ(matrix.rows[0].changed, std::vector<bool>{false});
}

// A matrix run several times: the cells whose verdict differed between
// runs are marked, and stay marked through a shard's file and the merge.
TEST(MatrixMerge, CellsThatDifferBetweenRunsStayMarkedThroughShardFiles) {
  // Makes a boot record whose problem text is empty where a column holds and "stopped short" where
  // it does not.
  auto record = [](std::vector<bool> holds) {
    sim::BootRecord one;
    one.problems.assign(holds.size(), "");
    for (std::size_t i = 0; i < holds.size(); ++i)
      if (!holds[i]) one.problems[i] = "stopped short";
    one.holds = std::move(holds);
    return one;
  };
  const auto revoke = *sim::defect_by_name("revoke-ignored");
  const auto duplicated = *sim::defect_by_name("msg-duplicated");
  sim::MatrixSettings settings;
  settings.repeat = 2;
  settings.defects = {revoke, duplicated};
  settings.runner.name = "ptrace";
  settings.shard = Shard{1, 1};
  // The sound kernel's second run lost keepsake; revoke-ignored's runs
  // agree; msg-duplicated's differ in metronome.
  const sim::Matrix matrix = sim::assemble_matrix(
      {"keepsake", "metronome"}, record({true, true}), 1, {record({false, true})},
      {{revoke, {record({true, true}), record({true, true})}}, {duplicated, {record({true, false}), record({true, true})}}},
      2);
  // The sound kernel's keepsake verdict differed between its two runs, so only the first column is
  // marked unstable.
  EXPECT_EQ(matrix.sound_unstable, (std::vector<bool>{true, false}));
  ASSERT_EQ(matrix.rows.size(), 2u);
  // revoke-ignored's two runs agree in every column, so its row is steady.
  EXPECT_TRUE(matrix.rows[0].steady());
  EXPECT_EQ(matrix.rows[1].unstable, (std::vector<bool>{false, true}));
  // The table marks an unstable cell with the word UNSTABLE before its column name.
  EXPECT_NE(sim::matrix_table(matrix).find("UNSTABLE metronome"), std::string::npos) << sim::matrix_table(matrix);

  // The matrix goes through matrix_shard_json and back as a single whole shard, so merging it
  // checks that repeat, instability and reruns survive the file.
  const sim::Matrix merged =
      sim::merge_matrix({sim::matrix_shard_from_json(sim::matrix_shard_json(matrix, settings), "shard.json")});
  EXPECT_EQ(merged.repeat, 2u);
  EXPECT_EQ(merged.sound_unstable, matrix.sound_unstable);
  ASSERT_EQ(merged.rows.size(), 2u);
  EXPECT_EQ(merged.rows[1].unstable, matrix.rows[1].unstable);
  // With repeat 2, the merged row holds one entry in reruns.
  EXPECT_EQ(merged.rows[1].reruns.size(), 1u);
  // In the JSON output an unstable cell is listed by its column name.
  EXPECT_EQ(nlohmann::json::parse(sim::matrix_json(merged))["defects"][1]["unstable"],
            nlohmann::json::array({"metronome"}));
}

// Matrix shards are refused like campaign shards: a missing or repeated shard, or campaign texts
// that differ.
TEST(MatrixMerge, Refusals) {
  struct Row {
    const char* what;
    std::vector<sim::MatrixShard> shards;
    const char* reason;
  } rows[] = {
      {"a shard missing", {matrix_shard(1)}, "shard 2/2 is missing"},
      {"a shard twice", {matrix_shard(1), matrix_shard(1), matrix_shard(2)}, "given twice"},
      {"another campaign", {matrix_shard(1), matrix_shard(2, R"({"rows":4})")}, "different campaigns"},
  };
  for (const Row& row : rows) {
    try {
      sim::merge_matrix(row.shards);
      ADD_FAILURE() << row.what << ": merged";
    } catch (const ShardError& error) {
      EXPECT_NE(std::string(error.what()).find(row.reason), std::string::npos) << row.what << ": " << error.what();
    }
  }
}

}  // namespace
