// When a runner lets itself spin: the host's runnable count as
// /proc/loadavg gives it, and the rule that every task of the runner's must
// find a CPU beside everybody else's.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/contention.hpp"

namespace {

using sim::runnable_in_loadavg;
using sim::spinning_pays;

TEST(Contention, RunnableCountOfLoadavg) {
  struct Row {
    const char* text;
    std::optional<unsigned> runnable;
  } rows[] = {
      {"0.52 0.58 0.59 3/120 4567\n", 3u},
      {"16.25 16.76 15.91 14/207 20206", 14u},
      {"0.00 0.00 0.00 0/1 1", 0u},
      {"0.52 0.58 0.59 /120 4567", std::nullopt},  // no count
      {"0.52 0.58 0.59 3 4567", std::nullopt},     // no total
      {"0.52 0.58 3/120", std::nullopt},           // a field short
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(runnable_in_loadavg(row.text), row.runnable) << row.text;
}

TEST(Contention, RunnableStateOfAStatLine) {
  struct Row {
    const char* text;
    std::optional<bool> runnable;
  } rows[] = {
      {"4567 (mirror) R 1 4567 4567 0 -1", true},
      {"4567 (mirror) S 1 4567 4567 0 -1", false},
      {"4567 (a) R (b) S 1 4567", false},  // a name holding ") R ": the last ") " counts
      {"4567 (x) ) R 1", true},
      {"4567 (mirror)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(sim::runnable_in_stat(row.text), row.runnable) << row.text;
}

TEST(Contention, SpinningPaysOnlyWithACpuForEachOfOurTasks) {
  struct Row {
    unsigned runnable, ours_runnable, ours_active, cpus;
    bool pays;
    const char* what;
  } rows[] = {
      {2, 2, 2, 2, true, "runner and program alone on two CPUs"},
      {1, 1, 2, 2, true, "the program asleep for now, alone on two CPUs"},
      {4, 2, 2, 2, false, "two busy tasks of others on two CPUs"},
      {2, 1, 2, 2, false, "one task of others while the program sleeps"},
      {2, 2, 2, 1, false, "runner and program pinned to one CPU"},
      {12, 2, 2, 16, true, "ten tasks of others on sixteen CPUs"},
      {1, 2, 2, 2, true, "a sample that missed one of ours"},
      {4, 4, 21, 2, false, "a whole boot's programs on two CPUs"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(spinning_pays(row.runnable, row.ours_runnable, row.ours_active, row.cpus), row.pays) << row.what;
}

TEST(Contention, TheHostSaysHowManyRun) {
  // The reader is running while it reads: the count is never 0.
  std::optional<unsigned> runnable = sim::LoadProbe().runnable();
  ASSERT_TRUE(runnable.has_value());
  EXPECT_GE(*runnable, 1u);
  // Nor is the reader itself ever asleep as it reads its own state.
  EXPECT_EQ(sim::TaskProbe(getpid()).runnable(), std::optional<bool>(true));
  EXPECT_EQ(sim::TaskProbe(-1).runnable(), std::nullopt);
}

}  // namespace
