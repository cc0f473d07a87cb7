// The cost of one intercepted call, in one run: a native host call; the
// call-loop image (100000 getpid and an exit) driven by the barest ptrace
// loop that can answer a call (wait for the stop, read the registers, write
// rax, resume with PTRACE_SYSEMU) on one CPU; and the same image under
// velmora-sim with each runner backend. Rounds alternate; the best round of
// each counts. The last lines are the trap and qemu backends' costs over the
// bare ptrace loop's.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/tracee.hpp"
#include "runner/runner.hpp"
#include "backends/backends.hpp"
#include "system/system.hpp"

namespace {

using namespace sim;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
const std::string kImage = std::string(VELMORA_TEST_BIN_DIR) + "/call-loop";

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

Timing sim_round(const std::string& backend) {
  static const BenchFolder folder;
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

void keep_best(Timing& best, const Timing& round, int index) {
  if (index == 0 || round.per_call_ns() < best.per_call_ns()) best = round;
}

}  // namespace

int main() {
  try {
    Timing native, bare, ptraced, trapped, emulated;
    for (int round = 0; round < kRounds; ++round) {
      Timing n = native_round();
      Timing b = bare_round();
      Timing p = sim_round("ptrace");
      Timing t = sim_round("trap");
      Timing q = sim_round("qemu");
      keep_best(native, n, round);
      keep_best(bare, b, round);
      keep_best(ptraced, p, round);
      keep_best(trapped, t, round);
      keep_best(emulated, q, round);
      std::printf("round %d: native %.0f, bare ptrace %.0f, ptrace backend %.0f, trap backend %.0f, "
                  "qemu backend %.0f ns/call\n",
                  round + 1, n.per_call_ns(), b.per_call_ns(), p.per_call_ns(), t.per_call_ns(), q.per_call_ns());
    }
    std::printf("calls per run: %llu\n", static_cast<unsigned long long>(trapped.calls));
    std::printf("native host call:              %6.0f ns/call (best of %d)\n", native.per_call_ns(), kRounds);
    std::printf("bare ptrace SYSEMU round trip: %6.0f ns/call\n", bare.per_call_ns());
    std::printf("ptrace backend:                %6.0f ns/call\n", ptraced.per_call_ns());
    std::printf("trap backend:                  %6.0f ns/call\n", trapped.per_call_ns());
    std::printf("qemu backend:                  %6.0f ns/call\n", emulated.per_call_ns());
    std::printf("ptrace backend over bare ptrace: %.2f\n", ptraced.per_call_ns() / bare.per_call_ns());
    std::printf("trap backend over native call: %.1f\n", trapped.per_call_ns() / native.per_call_ns());
    std::printf("new backend over bare ptrace: %.2f\n", trapped.per_call_ns() / bare.per_call_ns());
    std::printf("qemu backend over bare ptrace: %.2f\n", emulated.per_call_ns() / bare.per_call_ns());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "call_cost: %s\n", error.what());
    return 1;
  }
}
