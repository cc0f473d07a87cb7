// velmora-sim fuzz as a user meets it: a program without an oracle is one
// error before any run, a run cut short by the call or time budget is no
// finding, and a finding's replay line and scenario file give back the same
// run. Findings are made on purpose: a bin folder where "keepsake" is
// scribe-cycle's image, whose lines keepsake's oracle refuses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Output {
  int status = -1;
  std::string text;  // stdout and stderr
};

Output run(const std::string& command) {
  std::string full = command + " 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  Output out;
  char chunk[4096];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.text.append(chunk, n);
  int status = pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string sim() { return VELMORA_SIM; }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmora-fuzz-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The built images, with scribe-cycle's standing in for keepsake.
void impostor_bin(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(VELMORA_BIN_DIR))
    fs::copy_file(entry.path(), dir / entry.path().filename());
  fs::copy_file(fs::path(VELMORA_BIN_DIR) / "scribe-cycle", dir / "keepsake", fs::copy_options::overwrite_existing);
}

// The lines of each finding's block: from "FINDING" to the next finding
// or summary line.
std::vector<std::vector<std::string>> findings(const std::string& text) {
  std::vector<std::vector<std::string>> blocks;
  bool open = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.starts_with("FINDING ")) {
      blocks.push_back({line});
      open = true;
    } else if (open && line.starts_with(" ")) {
      blocks.back().push_back(line);
    } else {
      open = false;
    }
  }
  return blocks;
}

std::string after(const std::vector<std::string>& block, const std::string& key);

// The first finding of a run that got perturbed answers and still printed
// more than one line: one whose replay means something.
std::vector<std::string> perturbed_finding(const std::string& text) {
  for (const auto& block : findings(text)) {
    std::string transcript = after(block, "    \"");
    std::size_t lines = 0;
    for (std::size_t at = transcript.find("\\n"); at != std::string::npos; at = transcript.find("\\n", at + 2)) ++lines;
    if (after(block, "  answers: ").find("kindness 1,") == std::string::npos && lines > 1) return block;
  }
  return {};
}

std::string after(const std::vector<std::string>& block, const std::string& key) {
  for (const std::string& line : block)
    if (line.starts_with(key)) return line.substr(key.size());
  return {};
}

TEST(FuzzCommand, ProgramWithoutOracleIsOneErrorBeforeAnyRun) {
  Output out = run(sim() + " fuzz --runs 50 flutter no-such-program");
  EXPECT_EQ(out.status, 2);
  EXPECT_TRUE(out.text.starts_with("velmora-sim: no sheet for \"no-such-program\", so no run of it can be judged"))
      << out.text;
  EXPECT_EQ(out.text.find("FINDING"), std::string::npos) << out.text;
}

// Budgets that stop most runs half way: still no finding.
TEST(FuzzCommand, RunsCutShortAreNoFindings) {
  Output calls = run(sim() + " fuzz --runs 10 --calls 3 scribe-cycle token-scout wire-scout");
  EXPECT_EQ(calls.status, 0) << calls.text;
  EXPECT_NE(calls.text.find("[stopped]"), std::string::npos) << calls.text;
  EXPECT_NE(calls.text.find("\nno findings (seed 1)\n"), std::string::npos) << calls.text;
  Output time = run(sim() + " fuzz --runs 5 --time-limit 0.01 metronome whirl-bounded scribe-cycle");
  EXPECT_EQ(time.status, 0) << time.text;
  EXPECT_NE(time.text.find("\nno findings (seed 1)\n"), std::string::npos) << time.text;
}

// The printed replay line, with every option that shaped the run, gives the
// same answers, transcript, end and calls.
TEST(FuzzCommand, ReplayLineReproducesTheFinding) {
  TempDir bin;
  impostor_bin(bin.path());
  Output campaign = run(sim() + " fuzz --seed 5 --runs 8 --calls 700 --time-limit 4 --bin-dir " +
                        bin.path().string() + " keepsake");
  EXPECT_EQ(campaign.status, 1) << campaign.text;
  std::vector<std::string> finding = perturbed_finding(campaign.text);
  ASSERT_FALSE(finding.empty()) << campaign.text;
  std::string replay = after(finding, "  replay: ");
  // The line names this very executable, so that it runs as printed.
  ASSERT_TRUE(replay.starts_with(sim() + " fuzz ")) << replay;
  for (const char* option : {"--seed 5 ", "--calls 700 ", "--time-limit 4 ", "--bin-dir "})
    EXPECT_NE(replay.find(option), std::string::npos) << option;
  Output again = run(replay);
  EXPECT_EQ(again.status, 1) << again.text;
  ASSERT_EQ(findings(again.text).size(), 1u) << again.text;
  EXPECT_EQ(findings(again.text)[0], finding);
}

// With the backend chosen per program, the findings are those of one
// backend throughout, and each replay line names the backend its run had
// (and gives the run back).
TEST(FuzzCommand, AutoBackendKeepsTheFindingsAndNamesEachRunsBackend) {
  TempDir bin;
  impostor_bin(bin.path());
  const std::string campaign = " fuzz --seed 5 --runs 8 --calls 700 --time-limit 4 --bin-dir " + bin.path().string() +
                               " keepsake";
  Output trap = run(sim() + campaign + " --backend trap");
  Output automatic = run(sim() + campaign + " --backend auto");
  EXPECT_EQ(automatic.status, 1) << automatic.text;
  EXPECT_NE(automatic.text.find("fuzz: backend auto: "), std::string::npos) << automatic.text;
  auto headings = [](const std::string& text) {
    std::vector<std::string> lines;
    for (const auto& block : findings(text)) lines.push_back(block[0]);
    return lines;
  };
  ASSERT_FALSE(headings(trap.text).empty()) << trap.text;
  EXPECT_EQ(headings(automatic.text), headings(trap.text));
  std::vector<std::string> finding = perturbed_finding(automatic.text);
  ASSERT_FALSE(finding.empty()) << automatic.text;
  const std::string replay = after(finding, "  replay: ");
  EXPECT_TRUE(replay.find(" --backend qemu ") != std::string::npos || replay.find(" --backend trap ") != std::string::npos)
      << replay;
  Output again = run(replay);
  ASSERT_EQ(findings(again.text).size(), 1u) << again.text;
  EXPECT_EQ(findings(again.text)[0], finding);
}

// The finding written as a scenario and replayed by `run` prints the same
// transcript.
TEST(FuzzCommand, ScenarioFileReplaysUnderRun) {
  TempDir bin, scenarios, data;
  impostor_bin(bin.path());
  Output campaign = run(sim() + " fuzz --seed 5 --runs 8 --bin-dir " + bin.path().string() + " --scenario-dir " +
                        scenarios.path().string() + " keepsake");
  std::vector<std::string> finding = perturbed_finding(campaign.text);
  ASSERT_FALSE(finding.empty()) << campaign.text;
  std::string command = after(finding, "  as a scenario: ");
  ASSERT_TRUE(command.starts_with(sim() + " run --scenario ")) << command;
  Output replay = run(command + " --data-dir " + data.path().string());
  // The transcript as the finding quotes it, and the lines run prints.
  std::string quoted = after(finding, "    \"");
  std::string expected;
  for (std::size_t i = 0; i + 1 < quoted.size(); ++i) {
    if (quoted.compare(i, 2, "\\n") == 0) {
      expected += "\n";
      ++i;
    } else {
      expected += quoted[i];
    }
  }
  std::string printed;
  for (std::size_t at = 0; at < replay.text.size();) {
    std::size_t end = replay.text.find('\n', at);
    std::string line = replay.text.substr(at, end - at);
    if (line.starts_with("[keepsake] ")) printed += line.substr(11) + "\n";
    at = end == std::string::npos ? replay.text.size() : end + 1;
  }
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(printed, expected) << replay.text;
}

}  // namespace
