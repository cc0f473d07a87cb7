// Hostile paths against the real store: velmora-sim runs hostile-paths with
// scribe-cycle and keepsake beside it on a temporary data directory inside
// a temporary parent, with the parent as its working directory. Every
// hostile call is refused, the ordinary programs end with their markers,
// and nothing appears outside the data directory.
#include <gtest/gtest.h>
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
  EXPECT_EQ(listing(parent), (std::vector<std::string>{data_dir.string(), (data_dir / "user-note").string()}));
  EXPECT_EQ(fs::exists(tmp_escape), tmp_escape_before);
  EXPECT_FALSE(fs::exists("/escape"));
  fs::remove_all(parent);
}

}  // namespace
