// The real store under velmora-sim. Hostile paths: velmora-sim runs
// hostile-paths with scribe-cycle and keepsake beside it on a temporary data
// directory inside a temporary parent, with the parent as its working
// directory. Every hostile call is refused, the ordinary programs end with
// their markers, and nothing appears outside the data directory. And two
// instances on one data folder: the second refuses, or waits if asked.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string run_in(const fs::path& cwd, const std::string& command) {
  std::string full = "cd '" + cwd.string() + "' && " + command + " 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  std::string out;
  char chunk[4096];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  pclose(pipe);
  return out;
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) names.push_back(entry.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(HostilePaths, RefusedAndNothingWrittenOutsideTheDataDirectory) {
  fs::path parent = fs::temp_directory_path() / ("velmora-hostile-" + std::to_string(getpid()));
  fs::remove_all(parent);
  fs::path data_dir = parent / "data";
  fs::create_directories(data_dir);
  fs::path tmp_escape = "/tmp/escape";
  bool tmp_escape_before = fs::exists(tmp_escape);

  std::string out = run_in(parent, std::string(VELMORA_SIM) + " run " + VELMORA_TEST_BIN_DIR +
                                       "/hostile-paths scribe-cycle keepsake --data-dir " + data_dir.string());
  EXPECT_NE(out.find("[hostile-paths] HOSTILE-PATHS-DONE\n"), std::string::npos) << out;
  EXPECT_NE(out.find("hostile-paths (pid 1): exit 0\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("HOSTILE-PATHS-ACCEPTED"), std::string::npos) << out;
  EXPECT_NE(out.find("[scribe-cycle] SCRIBE-OK\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[keepsake] KEEPSAKE-WROTE bytes=38\n"), std::string::npos) << out;

  // Only keepsake's file is left: scribe-cycle and hostile-paths delete theirs.
  EXPECT_EQ(listing(parent), (std::vector<std::string>{data_dir.string(), (data_dir / "%lock").string(),
                                                       (data_dir / "user-note").string()}));
  EXPECT_EQ(fs::exists(tmp_escape), tmp_escape_before);
  EXPECT_FALSE(fs::exists("/escape"));
  fs::remove_all(parent);
}

// Whether some process holds the lock of the data folder.
bool locked(const fs::path& data_dir) {
  int fd = open((data_dir / "%lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe{};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  bool held = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(fd);
  return held;
}

// Two velmora-sim on one data folder: the second says so in one line and
// exits non-zero; asked to wait, it runs once the first has ended.
TEST(DataFolderLock, ASecondInstanceRefusesOrWaits) {
  fs::path data_dir = fs::temp_directory_path() / ("velmora-lock-" + std::to_string(getpid()));
  fs::remove_all(data_dir);
  pid_t first = fork();
  if (first == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(VELMORA_SIM, VELMORA_SIM, "run", "treadmill", "--time-limit", "2", "--data-dir", data_dir.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 1000 && !locked(data_dir); ++i) usleep(10'000);
  ASSERT_TRUE(locked(data_dir));

  const std::string sim = std::string(VELMORA_SIM) + " run keepsake --data-dir " + data_dir.string();
  EXPECT_EQ(run_in(fs::temp_directory_path(), sim + " 2>&1; echo \"status $?\""),
            "velmora-sim: data folder " + data_dir.string() + " is in use by another velmora-sim (--wait-for-data-dir waits until it is free)\nstatus 2\n");
  EXPECT_FALSE(fs::exists(data_dir / "user-note"));

  // Started while the folder is still held, it runs all the same.
  ASSERT_TRUE(locked(data_dir));
  std::string waited = run_in(fs::temp_directory_path(), sim + " --wait-for-data-dir");
  waitpid(first, nullptr, 0);
  EXPECT_NE(waited.find("[keepsake] KEEPSAKE-WROTE bytes=38\n"), std::string::npos) << waited;
  fs::remove_all(data_dir);
}

}  // namespace
