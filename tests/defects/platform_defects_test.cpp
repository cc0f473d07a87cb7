// Each defect of the platform, the clock and the scheduler does what its
// catalogue line says: the real images run on the runner, once on the sound
// kernel and once under the defect, and one program's console or end shows
// the difference.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "defects/catalogue.hpp"
#include "backends/backends.hpp"
#include "system/system.hpp"

namespace sim {
namespace {

namespace fs = std::filesystem;

struct Row {
  const char* defect;
  std::vector<std::string> programs;  // started in this order; the last is the one observed
  std::string sound;   // a console line or the end ("end: ...") of the observed program
  std::string faulty;
  // Each program's time limit: the sound runs end within a tenth of a
  // second, so a limit is only what a faulty run waits for.
  double limit = 5;
  std::vector<double> limits = {};  // per program, when they differ
  // The observed program's limit under the defect, where the defect keeps
  // it running until its limit: the end is the same however soon that
  // comes (0: as on the sound kernel).
  double faulty_limit = 0;
  // Runs under the defect until it shows, at most this many: where the
  // defect needs the host's timing (a holder of the processor must be
  // interrupted twice before the observed program is done), one run may
  // miss it.
  int attempts = 1;
};

// The observed program's console lines and its end, one per line.
std::string observe(const Row& row, const Defects& defects, bool faulty) {
  Manifest manifest;
  manifest.time_limit_seconds = 30;
  for (std::size_t i = 0; i < row.programs.size(); ++i) {
    ProgramEntry entry;
    entry.program = row.programs[i];
    entry.settings.time_limit_seconds = i < row.limits.size() ? row.limits[i] : row.limit;
    if (faulty && row.faulty_limit > 0 && i + 1 == row.programs.size())
      entry.settings.time_limit_seconds = row.faulty_limit;
    // Those ahead of the observed program only set the scene: the run ends
    // once the observed one has ended, whether they still run or not.
    if (i + 1 < row.programs.size()) {
      entry.expect.emplace();
      entry.expect->end = ExpectedEnd::parse("running");
    }
    manifest.programs.push_back(entry);
  }
  fs::path data = fs::temp_directory_path() / ("platform-defects-" + std::to_string(std::random_device{}()));
  SystemOptions options;
  options.runner = backend_factory(default_backend());
  options.bin_dir = VELMORA_BIN_DIR;
  options.data_dir = data.string();
  options.ticks_per_second = 1000;
  options.defects = defects;
  SystemRun run = run_system(manifest, options);
  std::error_code ignored;
  fs::remove_all(data, ignored);
  const Process& process = run.programs.at(row.programs.size() - 1).process;
  return process.console + "end: " + process.end.describe() + "\n";
}

const std::vector<Row> kRows = {
    {"no-guard-page", {"cliff-scout"}, "end: page fault at 0x6ffffffef000", "CLIFF-LEAK no_fault_after=19"},
    {"page-zero-mapped", {"faultline"}, "end: page fault at 0x10", "end: killed at time limit", 1, {}, 0.3},
    {"umip-off", {"armor-scout"}, "end: general-protection fault", "ARMOR-LEAK-SGDT base="},
    {"hlt-stepped-over", {"halt-trap"}, "end: general-protection fault", "RING3-GP-SURVIVED"},
    // A clobbered loop register either corrupts the sum or keeps the loop
    // from ending: both are the defect, never seen on a sound kernel.
    {"preempt-clobbers-register", {"whirl-bounded"}, "WHIRL-BOUNDED-OK", "WHIRL-CORRUPT-|end: killed at time limit",
     2, {}, 0.5},
    // whirl-bounded keeps its pid in rbx across the write of its marker.
    {"call-clobbers-callee-saved", {"halt-trap", "whirl-bounded"}, "WHIRL-BOUNDED-OK pid=2", "WHIRL-BOUNDED-OK pid=0\n"},
    // The expiry of token-scout's read right is counted in ticks: it never
    // comes, and the wait ends at the time limit or, where calls are cheap
    // enough (qemu), after its 100001 yields.
    {"clock-stopped", {"token-scout"}, "TOKEN-EXPIRED-DENIED", "end: killed at time limit|TOKEN-EXPIRY-NEVER-FIRED", 1,
     {}, 0.3},
    // treadmill never makes a call: nothing takes the processor from it, and
    // scribe-cycle, started after it, never gets to finish.
    {"no-preemption", {"treadmill", "scribe-cycle"}, "SCRIBE-OK", "end: killed at time limit", 1.5, {3, 1.5}, 0.5, 3},
};

// Whether text holds any of the "|"-separated alternatives.
bool shows(const std::string& text, const std::string& alternatives) {
  for (std::size_t start = 0;;) {
    std::size_t bar = alternatives.find('|', start);
    if (text.find(alternatives.substr(start, bar - start)) != std::string::npos) return true;
    if (bar == std::string::npos) return false;
    start = bar + 1;
  }
}

TEST(PlatformDefects, EachDoesWhatItsLineSays) {
  for (const Row& row : kRows) {
    std::optional<Defect> defect = defect_by_name(row.defect);
    ASSERT_TRUE(defect) << row.defect;
    std::string sound = observe(row, Defects{}, false);
    EXPECT_NE(sound.find(row.sound), std::string::npos) << row.defect << " on the sound kernel:\n" << sound;
    EXPECT_FALSE(shows(sound, row.faulty)) << row.defect << " on the sound kernel:\n" << sound;
    Defects set;
    set.add(*defect);
    std::string faulty = observe(row, set, true);
    for (int attempt = 1; attempt < row.attempts && !shows(faulty, row.faulty); ++attempt)
      faulty = observe(row, set, true);
    EXPECT_TRUE(shows(faulty, row.faulty)) << row.defect << ":\n" << faulty;
  }
}

}  // namespace
}  // namespace sim
