#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/supervisor.hpp"

namespace {

using sim::ServiceEnd;
using sim::Supervisor;
using sim::u64;
using Kind = ServiceEnd::Kind;

const ServiceEnd kPageFault{Kind::page_fault, 0x10};
const ServiceEnd kCleanExit{Kind::exited, 0};

// Starts the service at `start` and ends it at `end`; the start must be due.
Supervisor::Decision run_once(Supervisor& supervisor, Supervisor::ServiceId id, u64 start, u64 end,
                              ServiceEnd how = kPageFault) {
  EXPECT_EQ(supervisor.due(start), std::vector<Supervisor::ServiceId>{id}) << "at " << start;
  EXPECT_TRUE(supervisor.started(id, start));
  return supervisor.ended(id, end, how);
}

TEST(Supervisor, CrashingServiceIsRestartedWithDoublingBackoffThenGivenUp) {
  Supervisor supervisor;
  const auto faultline = supervisor.add("faultline", 0);

  // Each run dies 2 ms after its start; the restarts come 100, 200, 400 and
  // 800 ms after each end.
  const u64 expected_restarts[] = {102, 304, 706, 1508};
  u64 start = 0;
  for (u64 restart : expected_restarts) {
    EXPECT_EQ(run_once(supervisor, faultline, start, start + 2), Supervisor::Decision::restart);
    EXPECT_EQ(supervisor.state(faultline), Supervisor::State::waiting);
    EXPECT_EQ(supervisor.restart_at_ms(faultline), restart);
    EXPECT_EQ(supervisor.next_start_ms(), restart);
    EXPECT_TRUE(supervisor.due(restart - 1).empty());
    start = restart;
  }
  EXPECT_EQ(run_once(supervisor, faultline, start, start + 2), Supervisor::Decision::give_up);
  EXPECT_EQ(supervisor.state(faultline), Supervisor::State::given_up);
  EXPECT_EQ(supervisor.starts(faultline), 5u);
  EXPECT_TRUE(supervisor.due(1'000'000).empty());
  EXPECT_FALSE(supervisor.next_start_ms());
  EXPECT_FALSE(supervisor.started(faultline, 1'000'000));

  const std::vector<std::string> expected_log = {
      "start faultline #1 at 0ms",
      "end faultline #1 at 2ms: page fault at 0x10; restart at 102ms",
      "start faultline #2 at 102ms",
      "end faultline #2 at 104ms: page fault at 0x10; restart at 304ms",
      "start faultline #3 at 304ms",
      "end faultline #3 at 306ms: page fault at 0x10; restart at 706ms",
      "start faultline #4 at 706ms",
      "end faultline #4 at 708ms: page fault at 0x10; restart at 1508ms",
      "start faultline #5 at 1508ms",
      "end faultline #5 at 1510ms: page fault at 0x10",
      "give-up faultline at 1510ms: 5 starts within 10000ms",
  };
  EXPECT_EQ(supervisor.log(), expected_log);
}

TEST(Supervisor, EveryKindOfEndIsRestartedAndLoggedAsSuch) {
  struct Row {
    ServiceEnd end;
    std::string logged;
  };
  const Row rows[] = {
      {{Kind::exited, 0}, "exit status 0"},
      {{Kind::exited, 101}, "exit status 101"},
      {{Kind::page_fault, 0x7ffff000}, "page fault at 0x7ffff000"},
      {{Kind::general_protection}, "general-protection fault"},
      {{Kind::killed}, "killed"},
      {{Kind::not_started}, "could not be started"},
  };
  for (const Row& row : rows) {
    Supervisor supervisor;
    const auto id = supervisor.add("flutter", 50);
    EXPECT_EQ(run_once(supervisor, id, 50, 60, row.end), Supervisor::Decision::restart);
    ASSERT_EQ(supervisor.log().size(), 2u);
    EXPECT_EQ(supervisor.log()[1], "end flutter #1 at 60ms: " + row.logged + "; restart at 160ms");
  }
}

// Four quick failures, then a fifth run whose end falls just inside or just
// outside 10 s after the first start.
TEST(Supervisor, GiveUpCountsOnlyStartsWithinTheLastTenSeconds) {
  struct Row {
    u64 fifth_end;
    Supervisor::Decision decision;
    u64 restart_at;
  };
  const Row rows[] = {
      {9999, Supervisor::Decision::give_up, 0},
      // The first start has left the window: four remain, so 800 ms.
      {10000, Supervisor::Decision::restart, 10800},
      // Every start has left the window: back to the first step.
      {20000, Supervisor::Decision::restart, 20100},
  };
  for (const Row& row : rows) {
    Supervisor supervisor;
    const auto id = supervisor.add("faultline", 0);
    u64 start = 0;
    for (int n = 0; n < 4; ++n) {
      ASSERT_EQ(run_once(supervisor, id, start, start), Supervisor::Decision::restart);
      start = supervisor.restart_at_ms(id);
    }
    ASSERT_EQ(start, 1500u);
    EXPECT_EQ(run_once(supervisor, id, start, row.fifth_end), row.decision) << row.fifth_end;
    if (row.decision == Supervisor::Decision::restart)
      EXPECT_EQ(supervisor.restart_at_ms(id), row.restart_at) << row.fifth_end;
  }
}

TEST(Supervisor, ServiceThatFailsRarelyIsRestartedForEver) {
  Supervisor supervisor;
  const auto id = supervisor.add("flutter", 0);
  u64 start = 0;
  for (int run = 0; run < 500; ++run) {
    // Each run lasts 3 s, so no more than four starts ever share a window.
    ASSERT_EQ(run_once(supervisor, id, start, start + 3000, kCleanExit), Supervisor::Decision::restart)
        << "run " << run;
    ASSERT_LE(supervisor.restart_at_ms(id) - (start + 3000), 800u);
    start = supervisor.restart_at_ms(id);
  }
  EXPECT_EQ(supervisor.starts(id), 500u);
}

TEST(Supervisor, ServicesAreSupervisedIndependently) {
  Supervisor supervisor;
  const auto metronome = supervisor.add("metronome", 0);
  const auto faultline = supervisor.add("faultline", 0);
  const auto flutter = supervisor.add("flutter", 30);
  EXPECT_EQ(supervisor.due(0), (std::vector<Supervisor::ServiceId>{metronome, faultline}));
  EXPECT_EQ(supervisor.next_start_ms(), 0u);
  ASSERT_TRUE(supervisor.started(metronome, 0));

  u64 start = 0;
  Supervisor::Decision decision = Supervisor::Decision::restart;
  while (decision == Supervisor::Decision::restart) {
    ASSERT_TRUE(supervisor.started(faultline, start));
    decision = supervisor.ended(faultline, start + 1, kPageFault);
    start = supervisor.restart_at_ms(faultline);
  }
  EXPECT_EQ(decision, Supervisor::Decision::give_up);
  EXPECT_EQ(supervisor.state(metronome), Supervisor::State::running);
  EXPECT_EQ(supervisor.starts(metronome), 1u);
  // flutter was never started, and is still due.
  EXPECT_EQ(supervisor.due(5000), std::vector<Supervisor::ServiceId>{flutter});
  EXPECT_EQ(supervisor.next_start_ms(), 30u);
}

TEST(Supervisor, ReportsThatDoNotFitTheServiceStateAreIgnored) {
  Supervisor supervisor;
  const auto id = supervisor.add("mirror", 0);
  // Not running yet: an end is ignored.
  EXPECT_EQ(supervisor.ended(id, 5, kCleanExit), Supervisor::Decision::ignored);
  ASSERT_TRUE(supervisor.started(id, 10));
  // Already running: a second start is refused and not counted.
  EXPECT_FALSE(supervisor.started(id, 11));
  EXPECT_EQ(supervisor.starts(id), 1u);
  ASSERT_EQ(supervisor.ended(id, 20, kCleanExit), Supervisor::Decision::restart);
  // Waiting again: a second end of the same run is ignored.
  EXPECT_EQ(supervisor.ended(id, 21, kCleanExit), Supervisor::Decision::ignored);
  EXPECT_EQ(supervisor.restart_at_ms(id), 120u);
  EXPECT_EQ(supervisor.log().size(), 2u);
}

}  // namespace
