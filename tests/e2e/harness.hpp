// End-to-end tables: each case runs real images together under the stand-in
// kernel, with its settings and injected answers, and states per program the
// exact console bytes (or one pattern per line) and the end. One line of
// output per case; the last line is "N passed, M failed". The injection
// builders the tables share are at the end.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/calls.hpp"
#include "model/clock.hpp"
#include "judge/manifest.hpp"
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
  // The whole fault report of its end as a regular expression, "(R)"
  // standing for rip's hex digits, which must be the register dump's rip
  // plus rip_offset. Empty: not judged.
  std::string report = {};
  int rip_offset = 0;
};

// Every case runs on a fresh temporary data directory (the store's /data),
// removed afterwards.
using DataDir = std::filesystem::path;

struct Case {
  std::string name;
  std::vector<Program> programs;
  std::vector<sim::Injection> inject = {};
  // Names of the system's /bin mapped to other images (a test image at
  // /bin/heir, say); the rest of /bin stays the build's.
  std::map<std::string, std::string> bin = {};
  // The processes the programs start, in the order they were started, each
  // judged like a program (its `program` is the name it was started as,
  // and it must be a child of one of the case's processes). Nothing: the
  // children are not judged; an empty list: none may be started.
  std::optional<std::vector<Program>> children = std::nullopt;
  // The merged console of every process, each line tagged, when the order
  // of the lines is fixed.
  std::optional<std::string> merged = std::nullopt;
  // Runs the programs built for the host in this process (in_process.hpp)
  // instead of their images under a backend: for rows that spend a whole
  // budget of calls, where each program also has a row on its real image.
  bool in_process = false;
  // The row on a program's real image that spends a whole budget: the
  // image runs under this backend only, and in process under the others.
  // How a program counts its budget does not depend on how its calls are
  // intercepted (each backend's polls and yields are rows of their own),
  // so one long run of the image is enough. The rows name qemu, where a
  // call costs a microsecond rather than the tens a host process switch
  // costs; a table's long rows alone run with --long-rows (registered
  // under qemu). Empty: as in_process says.
  std::string image_backend = {};
  // The programs run beside the whole default system (velmora-sim boot's
  // manifest), whose every verdict must hold too.
  bool beside_default_system = false;
  sim::NetworkSettings network = {};  // real-socket mode, off by default
  // Puts files into the data directory before the run (host names: a store
  // name of [A-Za-z0-9._-] is its own host name).
  std::function<void(const DataDir&)> prepare = {};
  // Looks at the data directory after the run: one line per problem.
  std::function<std::vector<std::string>(const DataDir&)> check = {};
  sim::u64 ticks_per_second = sim::kDefaultTicksPerSecond;  // rate of uptime_ticks
  sim::SupervisorPolicy supervisor = {};  // how services are restarted
  // Looks at the whole run (the supervisor's log, every process): one line
  // per problem.
  std::function<std::vector<std::string>(const sim::SystemRun&)> inspect = {};
  // Runs the case under each of these backends in turn, where each program
  // must end with the same fault report under all. Empty: once, under the
  // backend VELMORA_BACKEND chooses.
  std::vector<std::string> backends = {};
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

// ------------------------------------------------ injected answers

using ByteString = std::vector<std::uint8_t>;

// The nth call (from 1) of `call` made by program answers result, with
// bytes placed at the start of its output buffer when given.
sim::Injection nth(const std::string& program, sim::Call call, sim::u64 n, sim::u64 result,
                   std::optional<ByteString> bytes = std::nullopt);
// Every such call answers result.
sim::Injection every(const std::string& program, sim::Call call, sim::u64 result,
                     std::optional<ByteString> bytes = std::nullopt);
// Every such call whose arguments equal the given ones (nothing: any).
sim::Injection on_args(const std::string& program, sim::Call call, std::array<std::optional<sim::u64>, 3> args,
                       sim::u64 result, std::optional<ByteString> bytes = std::nullopt);
// The nth receive of program finds this message: its length and its bytes.
sim::Injection message(const std::string& program, sim::u64 n, std::string_view text);

ByteString bytes(std::string_view text);
// Eight bytes, least significant first.
ByteString le64(sim::u64 value);
// A result as a row name shows it: an error code by its name, else decimal.
std::string named(sim::u64 result);

}  // namespace e2e
