// One QEMU with the stub: it comes up with a kernel-only top-level entry
// and a ticking timer, and a machine that dies, hangs or never starts ends
// in a MachineFailure saying so, promptly, never a wait without end; in a
// run, every program ends with the machine, and the next run gets a new one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "backends/backends.hpp"
#include "qemu/machine.hpp"
#include "qemu/runner.hpp"
#include "system/system.hpp"

namespace sim::qemu {
namespace {

constexpr u64 kRam = 64ull << 20;
using Seconds = std::chrono::duration<double>;

std::string qemu() {
  std::optional<std::string> found = find_qemu();
  if (!found) throw std::runtime_error("qemu-system-x86_64 is not on PATH (scripts/setup installs it)");
  return *found;
}

// What wait() throws, and how long it took to.
std::pair<std::string, double> failure_of_wait(Machine& machine) {
  const auto began = std::chrono::steady_clock::now();
  try {
    machine.wait(began + std::chrono::seconds(30));
  } catch (const MachineFailure& failure) {
    return {failure.what(), Seconds(std::chrono::steady_clock::now() - began).count()};
  }
  return {"no failure", Seconds(std::chrono::steady_clock::now() - began).count()};
}

TEST(Machine, StartsWithAKernelOnlyEntryAndATickingTimer) {
  Machine machine(qemu(), kRam);
  EXPECT_TRUE(machine.kernel_pml4e() & kPtePresent);
  EXPECT_FALSE(machine.kernel_pml4e() & kPteUser);
  const u64 before = machine.page().ticks;
  // Nothing runs: the wait ends at its time, with no event.
  EXPECT_FALSE(machine.wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(300)));
  EXPECT_GT(machine.page().ticks, before);
  EXPECT_TRUE(machine.alive());
}

TEST(Machine, KilledFromOutsideEndsTheWaitAtOnce) {
  Machine machine(qemu(), kRam);
  ASSERT_EQ(kill(machine.pid(), SIGKILL), 0);
  auto [what, seconds] = failure_of_wait(machine);
  EXPECT_EQ(what, "QEMU ended by signal 9");
  EXPECT_LT(seconds, 2);
  EXPECT_FALSE(machine.alive());
  // Every later wait says the same at once.
  EXPECT_EQ(failure_of_wait(machine).first, "QEMU ended by signal 9");
}

TEST(Machine, StoppedFromOutsideIsAHangTheWatchdogEnds) {
  Machine machine(qemu(), kRam, std::chrono::milliseconds(1000));
  const pid_t pid = machine.pid();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  auto [what, seconds] = failure_of_wait(machine);
  EXPECT_EQ(what, "the virtual machine stopped answering (no timer tick for 1000 ms)");
  // Counted from the last tick seen, which may precede the wait.
  EXPECT_LT(seconds, 5);
  // Killed and collected: no such process is left.
  EXPECT_NE(kill(pid, 0), 0);
}

TEST(Machine, AQemuThatFailsToStartSaysWhy) {
  const std::filesystem::path fake = std::filesystem::temp_directory_path() / "velmora-not-qemu.sh";
  std::ofstream(fake) << "#!/bin/sh\necho 'qemu-system-x86_64: -machine pc: no such machine' >&2\nexit 1\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  try {
    Machine machine(fake.string(), kRam);
    ADD_FAILURE() << "started";
  } catch (const MachineFailure& failure) {
    EXPECT_STREQ(failure.what(), "QEMU ended with status 1 (QEMU: qemu-system-x86_64: -machine pc: no such machine)");
  }
  std::filesystem::remove(fake);
}

// This process's QEMU children.
std::vector<pid_t> qemu_children() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    pid_t parent = 0;
    if (stat >> pid >> comm >> state >> parent && parent == getpid() && comm == "(qemu-system-x86)")
      found.push_back(std::stoi(pid));
  }
  return found;
}

SystemRun run_programs(const std::vector<std::string>& programs, SystemConsole::Sink sink = {}) {
  Manifest manifest;
  manifest.time_limit_seconds = 30;
  for (const std::string& program : programs) {
    ProgramEntry entry;
    entry.program = program;
    entry.settings.time_limit_seconds = 20;
    manifest.programs.push_back(entry);
  }
  const std::filesystem::path data =
      std::filesystem::temp_directory_path() / ("velmora-machine-test-" + std::to_string(getpid()));
  SystemOptions options;
  options.runner = backend_factory("qemu");
  options.bin_dir = VELMORA_BIN_DIR;
  options.data_dir = data.string();
  options.console_sink = std::move(sink);
  SystemRun run = run_system(manifest, options);
  std::filesystem::remove_all(data);
  return run;
}

TEST(Machine, KilledMidRunEndsEveryProgramAndTheNextRunGetsANewOne) {
  const auto began = std::chrono::steady_clock::now();
  // flutter's marker comes once it runs; treadmill runs until its limit.
  SystemRun run = run_programs({"treadmill", "flutter"}, [](const ConsoleLine& line) {
    if (line.text == "FLUTTER-START")
      for (pid_t qemu : qemu_children()) kill(qemu, SIGKILL);
  });
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - began).count(), 10);
  ASSERT_EQ(run.programs.size(), 2u);
  for (const ProgramOutcome& outcome : run.programs)
    EXPECT_EQ(outcome.process.end.describe(), "killed: the virtual machine failed: QEMU ended by signal 9")
        << outcome.process.name;
  SystemRun next = run_programs({"flutter"});
  ASSERT_EQ(next.programs.size(), 1u);
  EXPECT_EQ(next.programs[0].process.end.describe(), "exit 0");
}

}  // namespace
}  // namespace sim::qemu
