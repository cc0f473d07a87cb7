// The hostile test images booted beside the whole default system on a fresh
// data directory: each ends as it must (its error results accepted, its
// fault reported with its kind), and every verdict of the system itself
// still holds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "model/calls.hpp"
#include "system/system.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

json hostile(const std::string& name, const std::string& console, const std::string& end) {
  return {{"program", std::string(VELMORA_TEST_BIN_DIR) + "/" + name},
          {"expect", {{"console", console}, {"end", end}}}};
}

TEST(HostileBoot, TheSystemHoldsBesideTheHostileImages) {
  json manifest = json::parse(sim::default_manifest_text());
  auto& programs = manifest["programs"];
  programs.push_back(hostile("hostile", "HOSTILE-DONE\n", "exit 0"));
  programs.push_back(hostile("hostile-handles", "HOSTILE-HANDLES-DONE\n", "exit 0"));
  programs.push_back(hostile("hostile-paths", "HOSTILE-PATHS-DONE\n", "exit 0"));
  programs.push_back(hostile("fault-probe", "FAULT-PROBE 12\n", "general-protection fault"));

  std::string data = (fs::temp_directory_path() / "velmora-hostile-boot-XXXXXX").string();
  ASSERT_NE(::mkdtemp(data.data()), nullptr);
  sim::SystemOptions options;
  options.bin_dir = VELMORA_BIN_DIR;
  options.data_dir = data;
  // fault-probe picks its fault by its pid: a non-canonical load.
  options.scenario = sim::Scenario({sim::Injection{"fault-probe", static_cast<sim::u64>(sim::Call::getpid),
                                                   std::nullopt, {}, 12, std::nullopt}});
  sim::SystemRun run = sim::run_system(sim::parse_manifest(manifest.dump()), options);
  fs::remove_all(data);

  std::size_t judged = 0;
  for (const sim::ProgramOutcome& outcome : run.programs) {
    if (!outcome.verdict) continue;
    ++judged;
    std::string problems;
    for (const std::string& problem : outcome.verdict->problems) problems += "\n  " + problem;
    EXPECT_TRUE(outcome.verdict->ok) << outcome.process.name << problems;
  }
  EXPECT_EQ(judged, programs.size());
}

}  // namespace
