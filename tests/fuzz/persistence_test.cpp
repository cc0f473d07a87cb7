// The store under a killed kernel: velmora-sim runs keepsake and
// scribe-cycle on a data directory and is killed with SIGKILL after a
// seeded random delay, many times over. After every kill each file of the
// store is absent or whole (keepsake's 38-byte payload; scribe-cycle's 17
// or 34 bytes), and a listing through the store shows no temporary file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "host/host_data_folder.hpp"
#include "model/profiles.hpp"
#include "model/store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kPayload = "VELMORA-OS V0.8 ring3 persistent write";
const std::string kFirst = "first-contents-v1";
const std::string kSecond = "second-contents-which-is-longer-v2";

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts velmora-sim on the data directory, its output thrown away.
pid_t start_sim(const fs::path& data_dir) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(VELMORA_SIM, VELMORA_SIM, "run", "keepsake", "scribe-cycle", "--data-dir", data_dir.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Every host file is a temporary or a whole file; the listing shows only
// whole files' names.
void expect_whole(const fs::path& data_dir, int round) {
  for (const auto& entry : fs::directory_iterator(data_dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("%tmp-")) continue;  // dropped when the store opens
    if (name == "%lock") continue;            // the folder's lock file
    std::string bytes = contents(entry.path());
    if (name == "user-note")
      EXPECT_EQ(bytes, kPayload) << "round " << round;
    else if (name == "notes.txt")
      EXPECT_TRUE(bytes == kFirst || bytes == kSecond) << "round " << round << ": " << bytes.size() << " bytes";
    else
      ADD_FAILURE() << "round " << round << ": unexpected file " << name;
  }
  sim::Store store(std::make_shared<sim::host::HostDataFolder>(data_dir), {});
  sim::StoreAnswer listing = store.fs_list(sim::store_rights(sim::Profile::ordinary, {}, *sim::profile_info(sim::Profile::ordinary).kinds), 4096);
  ASSERT_LT(listing.result, 4096u) << "round " << round;
  std::istringstream names(listing.bytes);
  for (std::string name; std::getline(names, name);)
    EXPECT_TRUE(name == "user-note" || name == "notes.txt" || name == "planted.txt")
        << "round " << round << ": listed " << name;
}

TEST(StoreUnderKill, NoTornFileAfterAnyKill) {
  fs::path parent = fs::temp_directory_path() / ("velmora-kill-" + std::to_string(getpid()));
  fs::remove_all(parent);

  // Undisturbed runs, one per loop side by side as the loops will run,
  // measure how long a run takes (the longest of them), and show that both
  // programs really write. Twice, keeping the shorter: every delay below is
  // a fraction of it, so one slow moment while measuring (a busy machine,
  // a cold cache) would otherwise stretch every round.
  constexpr int kLoops = 4;
  fs::path data_dirs[kLoops];
  Clock::duration full = Clock::duration::max();
  for (int measure = 0; measure < 2; ++measure) {
    pid_t undisturbed[kLoops];
    Clock::time_point started = Clock::now();
    for (int loop = 0; loop < kLoops; ++loop) {
      data_dirs[loop] = parent / ("data-" + std::to_string(loop));
      fs::create_directories(data_dirs[loop]);
      fs::remove(data_dirs[loop] / "user-note");  // both measures time a run that writes it
      undisturbed[loop] = start_sim(data_dirs[loop]);
    }
    int statuses[kLoops];
    for (int loop = 0; loop < kLoops; ++loop) statuses[loop] = wait_for(undisturbed[loop]);
    full = std::min(full, Clock::now() - started);
    for (int loop = 0; loop < kLoops; ++loop) {
      ASSERT_TRUE(WIFEXITED(statuses[loop]) && WEXITSTATUS(statuses[loop]) == 0);
      ASSERT_EQ(contents(data_dirs[loop] / "user-note"), kPayload);
    }
  }

  // The kills, each after a seeded fraction of a whole run. A round mostly
  // waits (for the delay, for the disk), so kLoops loops of rounds run side
  // by side on data directories of their own: loop k takes the pairs of
  // rounds 2(kLoops j + k) and 2(kLoops j + k) + 1, so that each loop has
  // rounds where keepsake writes and rounds where it finds its note.
  std::mt19937_64 rng(20240531);
  constexpr int kRounds = 120;
  std::vector<double> fractions;
  for (int round = 0; round < kRounds; ++round) fractions.push_back(std::uniform_real_distribution<double>(0, 1.2)(rng));
  auto rounds = [&](int loop) {
    const fs::path& data_dir = data_dirs[loop];
    for (int round = 0; round < kRounds; ++round) {
      if ((round / 2) % kLoops != loop) continue;
      // keepsake writes only when its file is missing.
      if (round % 2 == 0) fs::remove(data_dir / "user-note");
      auto delay = std::chrono::duration_cast<std::chrono::microseconds>(full) * fractions[round];
      pid_t sim = start_sim(data_dir);
      std::this_thread::sleep_for(delay);
      kill(sim, SIGKILL);
      wait_for(sim);
      expect_whole(data_dir, round);
      if (HasFailure()) break;
    }
  };
  std::vector<std::thread> loops;
  for (int loop = 1; loop < kLoops; ++loop) loops.emplace_back(rounds, loop);
  rounds(0);
  for (std::thread& loop : loops) loop.join();
  // Nothing was written beside the data directories.
  for (const auto& entry : fs::directory_iterator(parent))
    EXPECT_NE(std::find(std::begin(data_dirs), std::end(data_dirs), entry.path()), std::end(data_dirs))
        << entry.path();
  fs::remove_all(parent);
}

}  // namespace
