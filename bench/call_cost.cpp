// The cost of one intercepted call: the call-loop image (100000 getpid and
// an exit) run under velmora-sim, against the same image driven by the
// barest ptrace loop that can answer a call (wait for the stop, read the
// registers, write rax, resume with PTRACE_SYSEMU), in the same run, on one
// CPU. Rounds alternate; the best round of each counts.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "ptrace/runner.hpp"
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

Timing bare_round() {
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

Timing sim_round() {
  Manifest manifest;
  manifest.programs.push_back(ProgramEntry{kImage, Profile::ordinary, false, ProgramSettings{}, std::nullopt});
  SystemOptions options;
  SystemRun run = run_system(manifest, options);
  const ProgramOutcome& outcome = run.programs.at(0);
  if (outcome.process.end != End::exited(0)) throw RunnerError("call-loop ended " + outcome.process.end.describe());
  return Timing{outcome.stats.run_seconds, outcome.process.calls};
}

}  // namespace

int main() {
  try {
    pin_to_one_cpu();
    Timing best_bare, best_sim;
    for (int round = 0; round < kRounds; ++round) {
      Timing bare = bare_round();
      Timing simulated = sim_round();
      if (round == 0 || bare.per_call_ns() < best_bare.per_call_ns()) best_bare = bare;
      if (round == 0 || simulated.per_call_ns() < best_sim.per_call_ns()) best_sim = simulated;
      std::printf("round %d: bare %.0f ns/call, velmora-sim %.0f ns/call\n", round + 1, bare.per_call_ns(),
                  simulated.per_call_ns());
    }
    double ratio = best_sim.per_call_ns() / best_bare.per_call_ns();
    std::printf("calls per run: %llu\n", static_cast<unsigned long long>(best_sim.calls));
    std::printf("bare ptrace SYSEMU round trip: %.0f ns/call (best of %d)\n", best_bare.per_call_ns(), kRounds);
    std::printf("velmora-sim intercepted call:  %.0f ns/call (best of %d)\n", best_sim.per_call_ns(), kRounds);
    std::printf("ratio: %.2f (target: at most 1.30)\n", ratio);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "call_cost: %s\n", error.what());
    return 1;
  }
}
