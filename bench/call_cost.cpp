// The cost of one intercepted call, in one run: a native host call; the
// call-loop image (100000 getpid and an exit) driven by the barest ptrace
// loop that can answer a call (wait for the stop, read the registers, write
// rax, resume with PTRACE_SYSEMU) on one CPU; and the same image under
// velmora-sim with each runner backend. Rounds alternate; the best round of
// each counts.
//
//   call_cost [--load N] [--rounds R]
//
// With --load N the rounds are measured twice, quiet and beside N busy
// loops (started by the bench, stopped between its loaded rounds, ended by
// it even when it fails and by the host after kLoadLimit in any case), and
// the backends' costs over the bare ptrace loop's are printed for each.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backends/backends.hpp"
#include "platform/tracee.hpp"
#include "runner/runner.hpp"
#include "system/system.hpp"

namespace {

using namespace sim;
using Clock = std::chrono::steady_clock;

const std::string kImage = std::string(VELMORA_TEST_BIN_DIR) + "/call-loop";

// How long a busy loop may live whatever becomes of the bench.
constexpr unsigned kLoadLimitSeconds = 900;

struct Timing {
  double seconds = 0;
  u64 calls = 0;
  double per_call_ns() const { return seconds * 1e9 / double(calls); }
};

Timing native_round() {
  constexpr u64 kCalls = 100000;
  auto start = Clock::now();
  for (u64 i = 0; i < kCalls; ++i) syscall(SYS_getppid);
  return Timing{std::chrono::duration<double>(Clock::now() - start).count(), kCalls};
}

Timing bare_round() {
  pin_to_one_cpu();
  pid_t pid = start_traced(kImage);
  Timing timing;
  auto start = Clock::now();
  resume_sysemu(pid);
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, __WALL) < 0 || !WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80))
      throw RunnerError("bare loop: unexpected stop " + std::to_string(status));
    ++timing.calls;
    user_regs_struct regs = get_regs(pid);
    if (regs.orig_rax == 1) break;  // exit
    set_result(pid, 1);
    resume_sysemu(pid);
  }
  timing.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  kill_and_reap(pid);
  unpin_cpu();
  return timing;
}

// A data folder of the benchmark's own, so that it neither touches nor
// waits for the user's.
struct BenchFolder {
  std::filesystem::path path;
  BenchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-call-cost-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw RunnerError("cannot make a temporary data folder");
    path = pattern;
  }
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

Timing sim_round(const std::string& backend, const BenchFolder& folder) {
  Manifest manifest;
  ProgramSettings settings;
  settings.time_limit_seconds = 300;  // a busy machine is slow, not wrong
  manifest.programs.push_back(ProgramEntry{kImage, Profile::ordinary, false, settings, std::nullopt});
  SystemOptions options;
  options.runner = backend_factory(backend);
  options.data_dir = folder.path.string();
  SystemRun run = run_system(manifest, options);
  const ProgramOutcome& outcome = run.programs.at(0);
  if (outcome.process.end != End::exited(0))
    throw RunnerError(backend + ": call-loop ended " + outcome.process.end.describe());
  return Timing{outcome.stats.run_seconds, outcome.process.calls};
}

// N processes that only burn CPU, free to run on every CPU. They are
// stopped while the quiet rounds run and die with the bench: killed by its
// destructor, by the host when the bench dies (the parent-death signal), or
// by their own alarm.
class BusyLoops {
 public:
  explicit BusyLoops(unsigned count) {
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &all);
    for (unsigned i = 0; i < count; ++i) {
      pid_t child = fork();
      if (child < 0) throw RunnerError("fork of a busy loop failed");
      if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        alarm(kLoadLimitSeconds);
        sched_setaffinity(0, sizeof all, &all);
        for (;;) asm volatile("" ::: "memory");
      }
      children_.push_back(child);
      kill(child, SIGSTOP);
    }
  }
  ~BusyLoops() {
    for (pid_t child : children_) kill(child, SIGKILL);
    for (pid_t child : children_) waitpid(child, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  void run(bool on) {
    for (pid_t child : children_) kill(child, on ? SIGCONT : SIGSTOP);
  }
  bool any() const { return !children_.empty(); }

 private:
  std::vector<pid_t> children_;
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The best round of each kind under one condition.
struct Costs {
  Timing native, bare, ptraced, trapped, emulated;
};

void keep_best(Timing& best, const Timing& round, int index) {
  if (index == 0 || round.per_call_ns() < best.per_call_ns()) best = round;
}

void measure_round(Costs& costs, int round, const char* condition, const BenchFolder& folder) {
  Timing n = native_round();
  Timing b = bare_round();
  Timing p = sim_round("ptrace", folder);
  Timing t = sim_round("trap", folder);
  Timing q = sim_round("qemu", folder);
  keep_best(costs.native, n, round);
  keep_best(costs.bare, b, round);
  keep_best(costs.ptraced, p, round);
  keep_best(costs.trapped, t, round);
  keep_best(costs.emulated, q, round);
  std::printf("%s round %d: native %.0f, bare ptrace %.0f, ptrace backend %.0f, trap backend %.0f, "
              "qemu backend %.0f ns/call (load average %s)\n",
              condition, round + 1, n.per_call_ns(), b.per_call_ns(), p.per_call_ns(), t.per_call_ns(),
              q.per_call_ns(), load_average().c_str());
  std::fflush(stdout);
}

void print_costs(const char* condition, const Costs& costs, int rounds) {
  std::printf("%s, best of %d rounds:\n", condition, rounds);
  std::printf("  native host call:              %6.0f ns/call\n", costs.native.per_call_ns());
  std::printf("  bare ptrace SYSEMU round trip: %6.0f ns/call\n", costs.bare.per_call_ns());
  std::printf("  ptrace backend:                %6.0f ns/call\n", costs.ptraced.per_call_ns());
  std::printf("  trap backend:                  %6.0f ns/call\n", costs.trapped.per_call_ns());
  std::printf("  qemu backend:                  %6.0f ns/call\n", costs.emulated.per_call_ns());
  std::printf("  ptrace backend over bare ptrace: %.2f\n", costs.ptraced.per_call_ns() / costs.bare.per_call_ns());
  std::printf("  trap backend over bare ptrace:   %.2f\n", costs.trapped.per_call_ns() / costs.bare.per_call_ns());
  std::printf("  qemu backend over bare ptrace:   %.2f\n", costs.emulated.per_call_ns() / costs.bare.per_call_ns());
  std::printf("  trap backend over ptrace backend: %.2f\n",
              costs.trapped.per_call_ns() / costs.ptraced.per_call_ns());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("the cost of one intercepted call under each backend");
  unsigned load = 0;
  int rounds = 5;
  app.add_option("--load", load, "busy loops run beside a second set of rounds")->check(CLI::Range(0u, 64u));
  app.add_option("--rounds", rounds, "rounds per condition (the best counts)")->check(CLI::Range(1, 100));
  CLI11_PARSE(app, argc, argv);
  try {
    const BenchFolder folder;
    BusyLoops loops(load);
    Costs quiet, loaded;
    std::printf("calls per run: 100001; load average at the start %s\n", load_average().c_str());
    // Quiet and loaded rounds alternate, so that what else the machine does
    // meanwhile falls on both alike.
    for (int round = 0; round < rounds; ++round) {
      measure_round(quiet, round, "quiet", folder);
      if (!loops.any()) continue;
      loops.run(true);
      measure_round(loaded, round, ("loaded (" + std::to_string(load) + " busy)").c_str(), folder);
      loops.run(false);
    }
    print_costs("quiet", quiet, rounds);
    if (loops.any()) print_costs(("loaded with " + std::to_string(load) + " busy loops").c_str(), loaded, rounds);
    std::printf("load average at the end %s\n", load_average().c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "call_cost: %s\n", error.what());
    return 1;
  }
}
