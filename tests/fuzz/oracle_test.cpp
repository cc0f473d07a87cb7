// The fuzz oracles accept what a program can print and end with, and refuse
// a panic, a fault, a line or an order that it cannot; and the fuzzer's
// answers replay exactly from their seed.
#include <gtest/gtest.h>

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
    {"scribe-cycle", "SCRIBE-FAILED step=create\n", stopped(), false},
    {"wire-refusal",
     "WIREREFUSAL-OK call=net_info\nWIREREFUSAL-OK call=udp_bind\nWIREREFUSAL-OK call=udp_send\n"
     "WIREREFUSAL-OK call=udp_recv\nWIREREFUSAL-OK call=net_resolve\nWIREREFUSAL-FAILED\n",
     End::exited(1), false},
    {"wire-scout", "WIRESCOUT-IFACE mac=52:54:00:12:34:56 ip=10.0.2.15 link_up=0\nWIRESCOUT-BIND-DENIED\n",
     End::exited(3), false},
    // Counts that lines must agree on.
    {"path-scout", "PATH-SCOUT escape: /bin/init readable\nPATH-FENCE-FAILED n=2\n", End::exited(1), false},
    {"metronome", "METRONOME-READY\nMETRONOME-SERVED n=2\n", stopped(), false},
    {"metronome",
     "METRONOME-READY\nMETRONOME-ALIVE tick=250 passes=9 served=0\nMETRONOME-ALIVE tick=300 passes=10 served=0\n",
     stopped(), false},
    {"cliff-scout", "CLIFF-START page_base=30064771071\nCLIFF-WROTE page=1\n", End::page_fault(0x1000), false},
};

TEST(FuzzOracle, JudgesEachRow) {
  for (const Row& row : kRows) {
    auto problem = judge_run(row.program, row.console, row.end);
    EXPECT_EQ(!problem.has_value(), row.allowed)
        << row.program << " with \"" << row.console << "\" and " << row.end.describe() << ": "
        << problem.value_or("allowed");
  }
}

TEST(FuzzOracle, EveryProgramHasOne) {
  EXPECT_EQ(sim::fuzz::fuzzed_programs().size(), 21u);
}

// Answers to the same calls from the same (seed, program, run) are the same,
// and another run gets other answers.
std::vector<std::string> answers(sim::u64 run) {
  sim::ManualClock clock;
  sim::Kernel kernel(clock);
  sim::fuzz::FuzzAnswerer answerer(7, "scribe-cycle", run, 1000);
  sim::Process& self = kernel.admit("scribe-cycle", sim::Rights::of(sim::Profile::ordinary));
  sim::ArrayMemory memory(0x10000, 4096);
  sim::u64 path = memory.put(0x10000, "/data/notes.txt");
  sim::u64 buffer = 0x10100;
  std::uint8_t desc[16] = {};
  for (int i = 0; i < 8; ++i) desc[i] = std::uint8_t(buffer >> (8 * i));
  desc[8] = 128;
  sim::u64 record = memory.put(0x10200, std::span<const std::uint8_t>(desc));
  for (int i = 0; i < 50; ++i) {
    sim::Args args = {path, 15, record};
    sim::CallContext context{kernel, self, args, memory};
    answerer.answer(context, static_cast<sim::u64>(i % 2 ? sim::Call::fs_read : sim::Call::uptime_ticks));
  }
  return answerer.log();
}

TEST(FuzzAnswers, ReplayFromTheirSeed) {
  EXPECT_EQ(answers(3), answers(3));
  EXPECT_NE(answers(3), answers(4));
}

TEST(FuzzAnswers, ExitStaysWithTheKernelAndTheBudgetStops) {
  sim::ManualClock clock;
  sim::Kernel kernel(clock);
  sim::fuzz::FuzzAnswerer answerer(1, "flutter", 0, 2);
  sim::Process& self = kernel.admit("flutter", sim::Rights::of(sim::Profile::ordinary));
  sim::ArrayMemory memory(0x10000, 16);
  sim::Args args = {0, 0, 0};
  sim::CallContext context{kernel, self, args, memory};
  EXPECT_FALSE(answerer.answer(context, static_cast<sim::u64>(sim::Call::exit)).has_value());
  EXPECT_TRUE(answerer.answer(context, static_cast<sim::u64>(sim::Call::yield_now)).has_value());
  EXPECT_TRUE(answerer.answer(context, static_cast<sim::u64>(sim::Call::getpid)).has_value());
  auto third = answerer.answer(context, static_cast<sim::u64>(sim::Call::yield_now));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->kind, sim::Answer::Kind::ended);
  EXPECT_EQ(self.end.kind, End::Kind::stopped);
}

}  // namespace
