// The run-time checks: every violated one ends the program with exactly
// "RING3-PANIC\n" and exit status 101; a boundary that holds makes no call.
// Also exit itself, including a kernel that returns from it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "recording_gate.hpp"

namespace {

using namespace basalt;

// All 64 bits set, the largest u64, so adding 1 to it must overflow.
constexpr u64 MAX = 0xFFFFFFFFFFFFFFFF;

// A panic must show as exactly two calls: call 0 writing the panic text to stream 1, then call 1
// (exit) with 101 in its first argument; the ASSERT on the count stops the test before calls[1] is
// read from a shorter list.
void expect_panic(const recording::Outcome& outcome) {
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 101u);
  const auto& calls = recording::calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].number, 0u);
  EXPECT_EQ(calls[0].args[0], 1u);
  EXPECT_EQ(calls[0].text(1), "RING3-PANIC\n");
  EXPECT_EQ(calls[1].number, 1u);
  EXPECT_EQ(calls[1].args[0], 101u);
}

// Each case breaks exactly one check; recording::run catches the panic's exit through longjmp, so
// one case's panic does not end the loop.
TEST(Checks, ViolationsPanic) {
  // view covers 8 bytes and other covers 7, so a copy between them differs in length by one.
  u8 storage[8] = {};
  const MutBytes view(storage);
  u8 other[7] = {};

  // Worked bounds: 2^32 times 2^32 is 2^64, one past MAX; slice(9, 0) starts one past the 8-byte
  // view; slice(2, 7) ends at 9; slice(1, MAX) has start plus length wrap round to 0, which must
  // still panic rather than pass as small.
  const struct {
    const char* name;
    std::function<void()> body;
  } cases[] = {
      {"add overflows", [] { checked_add(MAX, 1); }},
      {"sub goes below 0", [] { checked_sub(0, 1); }},
      {"mul overflows", [] { checked_mul(u64{1} << 32, u64{1} << 32); }},
      {"32-bit add overflows", [] { checked_add32(0xFFFFFFFF, 1); }},
      {"32-bit sub goes below 0", [] { checked_sub32(1, 2); }},
      {"index at size", [&] { view[8]; }},
      {"start past size", [&] { view.slice(9, 0); }},
      {"length past size", [&] { view.slice(2, 7); }},
      {"start plus length wraps", [&] { view.slice(1, MAX); }},
      {"first beyond size", [&] { view.first(9); }},
      {"copy from shorter", [&] { view.copy_from(Bytes(other)); }},
      {"copy into shorter", [&] { MutBytes(other).copy_from(Bytes(view)); }},
      {"copy between overlapping views", [&] { view.slice(1, 4).copy_from(Bytes(view).slice(0, 4)); }},
      {"panic itself", [] { panic(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset the previous case's two calls would remain, and expect_panic's count of
    // two would fail from the second case on.
    recording::reset();
    expect_panic(recording::run(c.body));
  }
}

// Each case sits exactly on its bound, and must return its value with no call recorded and no
// exit.
TEST(Checks, BoundariesThatHoldMakeNoCall) {
  // Bytes 1 to 8, so index 7 reads 8 and the upper half reads 5, 6, 7, 8.
  u8 storage[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const MutBytes view(storage);
  u8 target[4] = {};

  // For example, 2^32 times (2^32 − 1) is 2^64 − 2^32, written as MAX − 2^32 + 1;
  // wrapping_add(MAX, 2) gives 1 and wrapping_mul(2^63, 2) gives 0, both modulo 2^64.
  const struct {
    const char* name;
    std::function<u64()> body;
    u64 expected;
  } cases[] = {
      {"add up to the maximum", [] { return checked_add(MAX - 1, 1); }, MAX},
      {"sub down to 0", [] { return checked_sub(5, 5); }, 0},
      {"mul just below overflow", [] { return checked_mul(u64{1} << 32, (u64{1} << 32) - 1); },
       MAX - (u64{1} << 32) + 1},
      {"32-bit add to its maximum", [] { return u64(checked_add32(0xFFFFFFFE, 1)); }, 0xFFFFFFFF},
      {"wrapping add", [] { return wrapping_add(MAX, 2); }, 1},
      {"wrapping mul", [] { return wrapping_mul(u64{1} << 63, 2); }, 0},
      {"last index", [&] { return u64(view[7]); }, 8},
      {"slice of the whole view", [&] { return view.slice(0, 8).size(); }, 8},
      {"empty slice at the end", [&] { return view.slice(8, 0).size(); }, 0},
      {"first of everything", [&] { return u64(view.first(8)[7]); }, 8},
      {"copy of equal lengths",
       [&] {
         // Copies bytes 5, 6, 7, 8 into the 4-byte target; the next line packs them first byte
         // highest, giving 0x05060708.
         MutBytes(target).copy_from(Bytes(view).slice(4, 4));
         return u64(target[0]) << 24 | u64(target[1]) << 16 | u64(target[2]) << 8 | target[3];
       },
       0x05060708},
      {"copy of two empty views", [&] { view.slice(0, 0).copy_from(Bytes(view).slice(0, 0)); return u64{0}; }, 0},
      {"unequal lengths compare unequal", [&] { return u64(view.equals(Bytes(view).first(7))); }, 0},
      {"equal contents compare equal", [&] { return u64(view.first(3).equals("\1\2\3"_b)); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording::reset();
    u64 value = 0;
    // value is set inside the lambda, so if the body exits, value stays 0 and outcome.exited shows
    // the exit.
    const recording::Outcome outcome = recording::run([&] { value = c.body(); });
    EXPECT_FALSE(outcome.exited);
    EXPECT_TRUE(recording::calls().empty());
    EXPECT_EQ(value, c.expected);
  }
}

// exit makes one call whose status reaches outcome.status through the first argument; the other
// two arguments must be 0.
TEST(Exit, OneCallWithTheStatus) {
  recording::reset();
  const recording::Outcome outcome = recording::run([] { basalt::exit(3); });
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 3u);
  ASSERT_EQ(recording::calls().size(), 1u);
  EXPECT_EQ(recording::calls()[0].args[1], 0u);
  EXPECT_EQ(recording::calls()[0].args[2], 0u);
}

// A kernel that returns from exit: basalt must spin in place, making no
// further call. Run in a child process that reports each call's number on a
// pipe; the parent looks after a while and finds it still running, with
// nothing after the exit call.
TEST(Exit, SpinsWithoutFurtherCallsWhenTheKernelReturns) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // In the child, let_exit_return makes exit return and writes each call number to the pipe; while
  // basalt spins, the child never leaves this block.
  if (child == 0) {
    close(ends[0]);
    recording::reset();
    recording::let_exit_return(ends[1]);
    basalt::write("last words\n"_b);
    basalt::exit(0);
  }
  // The parent must close its own write end, or the read loop below would never see end of file
  // after the child dies.
  close(ends[1]);
  // 300 ms for the child to write, exit, and then either end or spin.
  usleep(300 * 1000);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs; a pid here means the child ended
  // after exit returned.
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the child ended instead of spinning";
  // The spinning child is killed, then reaped with a blocking wait, so its end of the pipe is
  // closed before reading.
  kill(child, SIGKILL);
  waitpid(child, &status, 0);

  // The child is gone, so the pipe reads to its end.
  std::vector<u64> numbers;
  u64 number = 0;
  while (read(ends[0], &number, sizeof number) == sizeof number) numbers.push_back(number);
  close(ends[0]);
  // 0 is the write of "last words" and 1 is the exit; any number after 1 would be a call made
  // after exit returned.
  EXPECT_EQ(numbers, (std::vector<u64>{0, 1}));
}

}  // namespace
