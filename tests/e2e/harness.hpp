// End-to-end tables: each case runs real images together under the stand-in
// kernel, with its settings and injected answers, and states per program the
// exact console bytes (or one pattern per line) and the end. One line of
// output per case; the last line is "N passed, M failed".
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "model/clock.hpp"
#include "model/manifest.hpp"
#include "model/network.hpp"
#include "model/scenario.hpp"
#include "system/system.hpp"

namespace e2e {

struct Program {
  std::string program;  // a name of the system's /bin, or image() of a test image
  std::string console;  // exact bytes; "{pid}" stands for the program's pid
  std::string end;      // "exit 0", "page fault at 0x10", "general-protection fault", ...
  sim::ProgramSettings settings = {};  // a program that keeps the default time limit gets 120 s
  sim::Profile profile = sim::Profile::ordinary;
  std::vector<std::string> lines = {};  // one pattern per line instead of console
  std::map<std::string, sim::u64> calls = {};  // exact counts by call name
  // A service is started and restarted by the supervisor; the expectation
  // judges its first run, or every run with each_run; gives_up asks that
  // the supervisor gave up on it (the run lasts until it has).
  bool service = false;
  bool each_run = false;
  bool gives_up = false;
};

// Every case runs on a fresh temporary data directory (the store's /data),
// removed afterwards.
using DataDir = std::filesystem::path;

struct Case {
  std::string name;
  std::vector<Program> programs;
  std::vector<sim::Injection> inject = {};
  sim::NetworkSettings network = {};  // real-socket mode, off by default
  // Puts files into the data directory before the run (host names: a store
  // name of [A-Za-z0-9._-] is its own host name).
  std::function<void(const DataDir&)> prepare = {};
  // Looks at the data directory after the run: one line per problem.
  std::function<std::vector<std::string>(const DataDir&)> check = {};
  sim::u64 ticks_per_second = sim::kDefaultTicksPerSecond;  // rate of uptime_ticks
  // Looks at the whole run (the supervisor's log, every process): one line
  // per problem.
  std::function<std::vector<std::string>(const sim::SystemRun&)> inspect = {};
};

// A fresh folder under the host's temporary directory, removed with its
// contents when done.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The path of a test image (tests/test-images/<name>).
std::string image(const std::string& name);

// Runs the cases whose name contains filter (all when empty); 0 when every
// one held.
int run_cases(std::span<const Case> cases, const std::string& filter);

// The main of a table program: `<table> [name filter]`.
int table_main(std::span<const Case> cases, int argc, char** argv);

}  // namespace e2e
