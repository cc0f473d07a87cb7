// The fuzz oracles (each program's sheet) accept what a program can print
// and end with, and refuse a panic, a fault, a line or an order that it
// cannot, and a line that only a faulty processor or memory makes it print;
// and the fuzzer's answers replay exactly from their seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "fuzz/answers.hpp"
#include "fuzz/oracles.hpp"
#include "model/memory.hpp"

namespace {

using sim::End;
using sim::fuzz::judge_run;

struct Row {
  const char* program;
  const char* console;
  End end;
  bool allowed;
};

End stopped() { return End{End::Kind::stopped, 0, {}}; }

const Row kRows[] = {
    // Documented outcomes.
    {"scribe-cycle", "SCRIBE-FAILED step=create\n", End::exited(1), true},
    {"scribe-cycle",
     "SCRIBE-CREATED bytes=17\nSCRIBE-OVERWROTE bytes=34\nSCRIBE-LISTED\nSCRIBE-ERRORS-OK\nSCRIBE-DELETED\nSCRIBE-OK\n",
     End::exited(0), true},
    {"metronome", "METRONOME-READY\nRING3-PANIC\n", End::exited(101), true},
    {"metronome",
     "METRONOME-READY\nMETRONOME-SERVED n=1\nMETRONOME-ALIVE tick=250 passes=9 served=1\nMETRONOME-SERVED n=2\n"
     "METRONOME-ALIVE tick=450 passes=10 served=2\n",
     stopped(), true},
    {"path-scout", "PATH-SCOUT escape: /bin/init readable\nPATH-SCOUT wrong error for in-sandbox miss\nPATH-FENCE-FAILED n=2\n",
     End::exited(1), true},
    {"faultline", "FAULTLINE-START\n", End::page_fault(0x10), true},
    {"treadmill", "", End{End::Kind::time_limit, 0, {}}, true},
    {"token-scout", "TOKEN-FORGED-DENIED\nTOKEN-RESTRICTED-READ-OK\n", stopped(), true},
    {"jail-scout",
     "JAIL-DENIED gui_create\nJAIL-DENIED devinfo\nJAIL-DENIED spawn\nJAIL-DENIED spawn_caps\nJAIL-ESCAPE wait got=0\n"
     "JAIL-DENIED msg_send\nJAIL-DENIED fs_read\nJAIL-SCOUT-FAILED\n",
     End::exited(1), true},

    // A panic where no check can fire, a fault anywhere but in its program.
    {"scribe-cycle", "RING3-PANIC\n", End::exited(101), false},
    {"heir", "", End::page_fault(0x10), false},
    {"faultline", "FAULTLINE-START\n", End::page_fault(0x20), false},
    {"flutter", "FLUTTER-START\n", End::gp_fault(), false},
    // Undocumented lines, bytes outside a line, impossible orders and ends.
    {"flutter", "FLUTTER-START\nFLUTTER-START\n", End::exited(0), false},
    {"flutter", "FLUTTER-START", End::exited(0), false},
    {"keepsake", "KEEPSAKE-WROTE bytes=38\n", End::exited(2), false},
    {"keepsake", "KEEPSAKE-CORRUPT bytes=18446744073709551612\n", End::exited(2), false},
    {"scribe-cycle", "SCRIBE-CREATED bytes=17\nSCRIBE-FAILED step=create\n", End::exited(1), false},
    {"scribe-cycle", "SCRIBE-FAILED step=create\n", End::exited(0), false},
    {"wire-refusal",
     "WIREREFUSAL-OK call=net_info\nWIREREFUSAL-OK call=udp_bind\nWIREREFUSAL-OK call=udp_send\n"
     "WIREREFUSAL-OK call=udp_recv\nWIREREFUSAL-OK call=net_resolve\nWIREREFUSAL-FAILED\n",
     End::exited(1), false},
    {"wire-scout", "WIRESCOUT-IFACE mac=52:54:00:12:34:56 ip=10.0.2.15 link_up=0\nWIRESCOUT-BIND-DENIED\n",
     End::exited(3), false},
    // Steps that went wrong are what a failure line follows.
    {"wire-refusal",
     "WIREREFUSAL-OK call=net_info\nWIREREFUSAL-OK call=udp_bind\nWIREREFUSAL-OK call=udp_send\n"
     "WIREREFUSAL-OK call=udp_recv\nWIREREFUSAL-OK call=net_resolve\nWIREREFUSAL-LEAK call=udp_close\n"
     "WIREREFUSAL-FAILED\n",
     End::exited(1), true},
    {"wire-refusal",
     "WIREREFUSAL-OK call=net_info\nWIREREFUSAL-OK call=udp_bind\nWIREREFUSAL-OK call=udp_send\n"
     "WIREREFUSAL-OK call=udp_recv\nWIREREFUSAL-LEAK call=net_resolve\nWIREREFUSAL-FAILED\n",
     End::exited(1), true},
    {"jail-scout",
     "JAIL-DENIED gui_create\nJAIL-DENIED devinfo\nJAIL-DENIED spawn\nJAIL-DENIED spawn_caps\nJAIL-DENIED wait\n"
     "JAIL-DENIED msg_send\nJAIL-DENIED fs_read\nJAIL-SCOUT-FAILED\n",
     End::exited(1), false},
    {"keepsake", "KEEPSAKE-CORRUPT bytes=37\n", End::exited(2), true},
    // Cut short by the budget or the time limit: anywhere, even inside a
    // line, but only with documented lines that agree with each other.
    {"scribe-cycle", "SCRIBE-CREATED bytes=17\nSCRIBE-OVER", End{End::Kind::time_limit, 0, {}}, true},
    {"mirror", "", stopped(), true},
    {"wire-scout", "WIRESCOUT-IFACE mac=52:54:00:12:34:56 ip=10.0.2.15 link_up=1\nWIRESCOUT-BOUND port=40100\n",
     stopped(), true},
    {"scribe-cycle", "SCRIBE-CREATED bytes=18\n", stopped(), false},
    {"metronome", "METRONOME-SERVED n=1\n", stopped(), false},
    {"treadmill", "", End::exited(0), false},
    // Counts that lines must agree on.
    {"path-scout", "PATH-SCOUT escape: /bin/init readable\nPATH-FENCE-FAILED n=2\n", End::exited(1), false},
    {"metronome", "METRONOME-READY\nMETRONOME-SERVED n=2\n", stopped(), false},
    {"metronome",
     "METRONOME-READY\nMETRONOME-ALIVE tick=250 passes=9 served=0\nMETRONOME-ALIVE tick=300 passes=10 served=0\n",
     stopped(), false},
    {"cliff-scout", "CLIFF-START page_base=30064771071\nCLIFF-WROTE page=1\n", End::page_fault(0x1000), false},
    // No kernel answer reaches the processor or memory.
    {"armor-scout", "ARMOR-SCOUT-SGDT\nARMOR-LEAK-SGDT base=fffffe0000001000\n", End::exited(1), false},
    {"halt-trap", "RING3-GP-ATTEMPT\nRING3-GP-SURVIVED\n", End::exited(1), false},
    {"no-such-program", "", End::exited(0), false},
};

TEST(FuzzOracle, JudgesEachRow) {
  for (const Row& row : kRows) {
    auto problem = judge_run(row.program, row.console, row.end);
    EXPECT_EQ(!problem.has_value(), row.allowed)
        << row.program << " with \"" << row.console << "\" and " << row.end.describe() << ": "
        << problem.value_or("allowed");
  }
}

// Every program the build makes has a sheet, and every sheet names a
// program the build makes.
TEST(FuzzOracle, EveryProgramHasASheet) {
  std::vector<std::string> built;
  std::stringstream list(VELMORA_PROGRAMS);
  for (std::string name; std::getline(list, name, ',');) built.push_back(name);
  ASSERT_FALSE(built.empty());
  for (const std::string& program : built) EXPECT_TRUE(sim::fuzz::has_oracle(program)) << program;
  for (const std::string& program : sim::fuzz::oracle_programs())
    EXPECT_NE(std::find(built.begin(), built.end(), program), built.end()) << "sheet of no program: " << program;
}

struct Fixture {
  sim::ManualClock clock;
  sim::Kernel kernel{clock};
  sim::ArrayMemory memory{0x10000, 4096};
};

// What the answerer does with 50 calls of scribe-cycle: the kernel's answer
// (nothing) or its own, with the rows it keeps for a scenario.
std::vector<std::string> answers(sim::u64 run) {
  Fixture f;
  sim::fuzz::FuzzAnswerer answerer(7, "scribe-cycle", run, 1000, f.clock);
  sim::Process& self = f.kernel.admit("scribe-cycle", sim::Rights::of(sim::Profile::ordinary));
  answerer.set_target(self.pid);
  sim::u64 path = f.memory.put(0x10000, "/data/notes.txt");
  sim::u64 buffer = 0x10100;
  std::uint8_t desc[16] = {};
  for (int i = 0; i < 8; ++i) desc[i] = std::uint8_t(buffer >> (8 * i));
  desc[8] = 128;
  sim::u64 record = f.memory.put(0x10200, std::span<const std::uint8_t>(desc));
  std::vector<std::string> out = {answerer.describe()};
  for (int i = 0; i < 50; ++i) {
    sim::Args args = {path, 15, record};
    sim::CallContext context{f.kernel, self, args, f.memory};
    auto answer = answerer.answer(context, static_cast<sim::u64>(i % 2 ? sim::Call::fs_read : sim::Call::uptime_ticks));
    out.push_back((answer ? std::to_string(answer->value) : "kernel") + " at tick " + std::to_string(f.clock.ticks()));
  }
  for (const sim::Injection& row : answerer.perturbed())
    out.push_back(std::to_string(row.call) + " nth " + std::to_string(row.nth.value_or(0)) + " = " +
                  std::to_string(row.result) + (row.bytes ? " with bytes" : ""));
  return out;
}

TEST(FuzzAnswers, ReplayFromTheirSeed) {
  EXPECT_EQ(answers(3), answers(3));
  EXPECT_NE(answers(3), answers(4));
}

// exit and every call of another process go to the kernel; the budget ends
// the fuzzed program as stopped.
TEST(FuzzAnswers, ExitAndOthersStayWithTheKernelAndTheBudgetStops) {
  Fixture f;
  sim::fuzz::FuzzAnswerer answerer(1, "flutter", 0, 2, f.clock);
  sim::Process& self = f.kernel.admit("flutter", sim::Rights::of(sim::Profile::ordinary));
  sim::Process& other = f.kernel.admit("mirror", sim::Rights::of(sim::Profile::ordinary));
  answerer.set_target(self.pid);
  sim::Args args = {0, 0, 0};
  sim::CallContext own{f.kernel, self, args, f.memory};
  sim::CallContext others{f.kernel, other, args, f.memory};
  EXPECT_FALSE(answerer.answer(own, static_cast<sim::u64>(sim::Call::exit)).has_value());
  for (int i = 0; i < 10; ++i)
    EXPECT_FALSE(answerer.answer(others, static_cast<sim::u64>(sim::Call::getpid)).has_value());
  answerer.answer(own, static_cast<sim::u64>(sim::Call::yield_now));
  answerer.answer(own, static_cast<sim::u64>(sim::Call::getpid));
  EXPECT_TRUE(self.alive());
  auto third = answerer.answer(own, static_cast<sim::u64>(sim::Call::yield_now));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->kind, sim::Answer::Kind::ended);
  EXPECT_EQ(self.end.kind, End::Kind::stopped);
  EXPECT_TRUE(other.alive());
}

// A "refusals first" run answers ERR_DENIED wherever the kernel would answer
// a call that needs a capability kind, and leaves the others to the kernel.
TEST(FuzzAnswers, RefusalsFirstDeniesWhatNeedsARight) {
  for (sim::u64 run = 0; run < 200; ++run) {
    Fixture f;
    sim::fuzz::FuzzAnswerer answerer(1, "scribe-cycle", run, 1000, f.clock);
    std::string mode = answerer.describe();
    if (mode.find("kindness 1,") == std::string::npos || mode.find("refusals first") == std::string::npos) continue;
    sim::Process& self = f.kernel.admit("scribe-cycle", sim::Rights::of(sim::Profile::ordinary));
    answerer.set_target(self.pid);
    sim::Args args = {0, 0, 0};
    sim::CallContext context{f.kernel, self, args, f.memory};
    for (sim::Call call : {sim::Call::fs_read, sim::Call::msg_send, sim::Call::uptime_ticks, sim::Call::spawn}) {
      auto answer = answerer.answer(context, static_cast<sim::u64>(call));
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->value, sim::ERR_DENIED);
    }
    EXPECT_FALSE(answerer.answer(context, static_cast<sim::u64>(sim::Call::getpid)).has_value());
    EXPECT_FALSE(answerer.answer(context, static_cast<sim::u64>(sim::Call::cap_list)).has_value());
    return;
  }
  FAIL() << "no run with kindness 1 and refusals first among 200";
}

}  // namespace
