// The kernel model without ptrace: calls arrive as numbers and arguments,
// program memory is a byte array, the clock is moved by hand and spawn goes
// to a fake launcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/handlers.hpp"
#include "model/kernel.hpp"

namespace {

using namespace sim;

// Test memory runs from kBase for 4096 bytes, so any address below it, such as 0x10, and any range
// reaching past kBase + 4096 cannot be read and the kernel answers ERR_FAULT.
constexpr u64 kBase = 0x10000;  // where the test memory lies

// Records each program name handed to launch; setting succeed to false makes the launch fail,
// which lets the spawn test check that no process record stays behind.
struct FakeLauncher : Launcher {
  std::vector<std::string> started;
  bool succeed = true;
  bool launch(Process&, const std::string& program) override {
    started.push_back(program);
    return succeed;
  }
};

// The kernel is built from clock and launcher, so they must be declared before it: members are
// initialised in declaration order.
struct KernelTest : ::testing::Test {
  ManualClock clock;
  FakeLauncher launcher;
  Kernel kernel{clock, &launcher};
  ArrayMemory memory{kBase, 4096};

  u64 start(const std::string& name, Profile profile = Profile::ordinary) {
    return kernel.admit(name, Rights::of(profile)).pid;
  }
  // Passes the call as its raw number with three arguments and the shared test memory; the
  // Answer's kind tells a plain result from a call that ended or blocked the caller.
  Answer call(u64 pid, Call number, u64 a0 = 0, u64 a1 = 0, u64 a2 = 0) {
    return kernel.call(pid, static_cast<u64>(number), {a0, a1, a2}, memory);
  }
  // Flags any call that did not come back as a plain result, such as a wait that blocks, but still
  // returns the value so the row comparison runs.
  u64 result(u64 pid, Call number, u64 a0 = 0, u64 a1 = 0, u64 a2 = 0) {
    Answer answer = call(pid, number, a0, a1, a2);
    EXPECT_EQ(answer.kind, Answer::Kind::result);
    return answer.value;
  }
  // Copies the bytes into test memory at kBase + offset; the tests pass what put returns as the
  // address of those bytes.
  u64 text(u64 offset, std::string_view bytes) { return memory.put(kBase + offset, bytes); }
};

TEST_F(KernelTest, ProcessCallsAnswerFromTheCallerAndTheClock) {
  u64 a = start("a");
  u64 b = start("b");
  EXPECT_EQ(result(a, Call::getpid), a);
  EXPECT_EQ(result(b, Call::getpid), b);
  EXPECT_NE(a, b);
  EXPECT_EQ(result(a, Call::yield_now), 0u);
  // ManualClock only moves when advanced, so uptime reads exactly the 250 ticks added here.
  clock.advance(250);
  EXPECT_EQ(result(a, Call::uptime_ticks), 250u);
  u64 jailed = start("jailed", Profile::sandboxed);
  EXPECT_EQ(result(jailed, Call::uptime_ticks), ERR_DENIED);  // no clock kind
  EXPECT_EQ(result(jailed, Call::getpid), jailed);           // needs no kind
}

TEST_F(KernelTest, ExitEndsTheCallerWithItsStatus) {
  u64 pid = start("a");
  EXPECT_EQ(call(pid, Call::exit, 7).kind, Answer::Kind::ended);
  const Process* process = kernel.find(pid);
  EXPECT_EQ(process->end, End::exited(7));
  EXPECT_EQ(process->end.describe(), "exit 7");
  EXPECT_EQ(kernel.live_count(), 0u);
  // An end already recorded is kept: the page fault after exit 7 leaves the exit status in place.
  kernel.end(pid, End::page_fault(0x10));  // a later end changes nothing
  EXPECT_EQ(kernel.find(pid)->end, End::exited(7));
}

TEST_F(KernelTest, WriteChecksStreamLengthAndAddress) {
  u64 pid = start("a");
  u64 hello = text(0, "hello\n");
  struct Row {
    const char* what;
    u64 stream, address, length, want;
  };
  // Edge rows: kBase + 4090 plus 16 bytes overshoots the memory by 10; ~0 - 2 plus 16 wraps past
  // zero and must fault, not land in low memory; a length of 2^62 is refused as invalid; a zero
  // length reads nothing, so even a bad address answers 0.
  const Row rows[] = {
      {"good", 1, hello, 6, 6},
      {"other stream", 2, hello, 6, ERR_INVALID},
      {"page 0", 1, 0x10, 6, ERR_FAULT},
      {"runs off the memory", 1, kBase + 4090, 16, ERR_FAULT},
      {"wraps past 2^64", 1, ~u64{0} - 2, 16, ERR_FAULT},
      {"absurd length", 1, hello, u64{1} << 62, ERR_INVALID},
      {"nothing at a bad address", 1, 0x10, 0, 0},
  };
  for (const Row& row : rows) EXPECT_EQ(result(pid, Call::write, row.stream, row.address, row.length), row.want) << row.what;
  // The console holds only the one accepted write, so every refused row wrote nothing.
  EXPECT_EQ(kernel.find(pid)->console, "hello\n");  // only the good write landed
}

TEST_F(KernelTest, ConsoleAssemblesLinesPerProgramAndTagsThem) {
  u64 a = start("alpha");
  u64 b = start("beta");
  result(a, Call::write, 1, text(0, "ALPHA-"), 6);
  result(b, Call::write, 1, text(16, "BETA\n"), 5);
  result(a, Call::write, 1, text(32, "OK\nrest"), 7);
  kernel.end(a, End::page_fault(0x10));
  EXPECT_EQ(kernel.find(a)->console, "ALPHA-OK\nrest");
  // Merged lines are tagged in the order they complete: beta's line ends at the second write and
  // alpha's at the third; when alpha ends, its unfinished "rest" is flushed with the no-line-feed
  // mark.
  EXPECT_EQ(kernel.console.merged(), "[beta] BETA\n[alpha] ALPHA-OK\n[alpha] rest (no line feed)\n");
}

TEST_F(KernelTest, ConsoleKeepsABoundedAmount) {
  u64 pid = start("flood");
  std::string chunk = std::string(3999, 'x') + "\n";
  u64 address = text(0, chunk);
  // 300 writes of 4000 bytes make 1,200,000 bytes; the console keeps kMaxConsole of them and
  // counts the remainder as dropped.
  for (int i = 0; i < 300; ++i) result(pid, Call::write, 1, address, chunk.size());
  EXPECT_EQ(kernel.find(pid)->console.size(), kMaxConsole);
  EXPECT_EQ(kernel.find(pid)->console_dropped, 300 * chunk.size() - kMaxConsole);
}

// A line over kMaxLine is kept cut with the mark, the next line whole; the
// merged console holds the same lines.
TEST_F(KernelTest, LongLinesAreCutWithAMark) {
  u64 pid = start("liner");
  std::string chunk(3000, 'y');
  u64 address = text(0, chunk);
  // Three 3000-byte writes with no line feed form a single 9000-byte line; only kMaxLine bytes are
  // kept, the other 9000 - kMaxLine are counted as dropped, and the next write's line feed closes
  // the cut line.
  for (int i = 0; i < 3; ++i) result(pid, Call::write, 1, address, chunk.size());
  result(pid, Call::write, 1, text(3000, "\nnext\n"), 6);
  const std::string kept = std::string(kMaxLine, 'y') + std::string(kCutMark) + "\nnext\n";
  EXPECT_EQ(kernel.find(pid)->console, kept);
  EXPECT_EQ(kernel.find(pid)->console_dropped, 3 * chunk.size() - kMaxLine);
  EXPECT_EQ(kernel.console.merged(), "[liner] " + std::string(kMaxLine, 'y') + std::string(kCutMark) + "\n[liner] next\n");
}

TEST_F(KernelTest, UnassignedAndUnwiredNumbers) {
  u64 pid = start("a");
  // Numbers outside the assigned set, up to ~0, answer ERR_NO_CALL without ending the caller.
  for (u64 number : {u64{9}, u64{10}, u64{11}, u64{29}, u64{63}, u64{64}, ~u64{0}})
    EXPECT_EQ(kernel.call(pid, number, {}, memory).value, ERR_NO_CALL) << number;
  // fs_read has a number and a handler, yet this kernel answers ERR_UNSUPPORTED for it.
  EXPECT_EQ(result(pid, Call::fs_read, text(0, "/etc/version"), 12, kBase + 64), ERR_UNSUPPORTED);
  EXPECT_TRUE(kernel.find(pid)->alive());
  // Each call in all_calls has a handler of its own rather than the no_call fallback.
  for (const CallInfo& info : all_calls()) EXPECT_NE(handler_for(info.number), &no_call) << info.name;
}

TEST_F(KernelTest, WaitBlocksUntilTheChildEndsThenAnswersItsStatusOnce) {
  u64 parent = start("parent");
  u64 path = text(0, "/bin/flutter");
  u64 child = result(parent, Call::spawn, path, 12);
  ASSERT_FALSE(is_error(child));
  // The launcher receives the name after "/bin/", and the child holds the same capabilities as its
  // parent at the current tick.
  EXPECT_EQ(launcher.started, std::vector<std::string>{"flutter"});
  EXPECT_EQ(kernel.find(child)->parent, parent);
  EXPECT_EQ(kernel.caps.held(child, clock.ticks()), kernel.caps.held(parent, clock.ticks()));

  // Waiting on a running child blocks the parent; retry gives nothing until the child ends, then
  // gives its status, 3 here, and clears the blocked list.
  EXPECT_EQ(call(parent, Call::wait, child).kind, Answer::Kind::block);
  EXPECT_EQ(kernel.blocked(), std::vector<u64>{parent});
  EXPECT_FALSE(kernel.retry(parent, memory));  // still running
  kernel.end(child, End::exited(3));
  EXPECT_EQ(kernel.retry(parent, memory), std::optional<u64>(3));
  EXPECT_TRUE(kernel.blocked().empty());
  // Status is handed out once; a second wait finds the child already collected.
  EXPECT_EQ(result(parent, Call::wait, child), ERR_NOT_FOUND);  // collected already
}

TEST_F(KernelTest, WaitRefusesWhatIsNotTheCallersChild) {
  u64 parent = start("parent");
  u64 stranger = start("stranger");
  u64 child = result(parent, Call::spawn, text(0, "/bin/faultline"), 14);
  kernel.end(child, End::page_fault(0x10));
  // Wait accepts only the caller's own child: a stranger, the caller itself and an unknown pid are
  // all denied, as is the sandboxed profile.
  EXPECT_EQ(result(stranger, Call::wait, child), ERR_DENIED);
  EXPECT_EQ(result(parent, Call::wait, parent), ERR_DENIED);
  EXPECT_EQ(result(parent, Call::wait, 999), ERR_DENIED);
  // A child ended by a fault has no exit status to hand back.
  EXPECT_EQ(result(parent, Call::wait, child), ERR_NO_EXIT_STATUS);  // a fault leaves no status
  u64 jailed = start("jailed", Profile::sandboxed);
  EXPECT_EQ(result(jailed, Call::wait, 1), ERR_DENIED);
}

TEST_F(KernelTest, SpawnChecksRightsPathAndImage) {
  u64 pid = start("parent");
  struct Row {
    const char* path;
    u64 want;
  };
  const Row rows[] = {
      {"/etc/version", ERR_NOT_FOUND},
      {"/bin/../bin/flutter", ERR_NOT_FOUND},
      {"/bin/..", ERR_NOT_FOUND},
      {"/bin/", ERR_NOT_FOUND},
      {"/bin/Flutter", ERR_NOT_FOUND},
      {"/bin/abcdefghijklmnopqrstuvwxyz0123456", ERR_NOT_FOUND},  // 33 bytes
  };
  // Only an exact name under /bin/ resolves: dot segments, a trailing slash, other letter case and
  // a 33-byte name are all not found, and the launcher is never called.
  for (const Row& row : rows)
    EXPECT_EQ(result(pid, Call::spawn, text(0, row.path), std::string_view(row.path).size()), row.want) << row.path;
  EXPECT_TRUE(launcher.started.empty());
  EXPECT_EQ(result(pid, Call::spawn, text(0, "/bin/x"), 0), ERR_INVALID);
  EXPECT_EQ(result(pid, Call::spawn, 0x10, 6), ERR_FAULT);
  launcher.succeed = false;
  std::size_t records = kernel.processes().size();
  // A launch that fails is answered as not found and leaves the process table at its earlier size.
  EXPECT_EQ(result(pid, Call::spawn, text(0, "/bin/gone"), 9), ERR_NOT_FOUND);
  EXPECT_EQ(kernel.processes().size(), records);  // no record of a child that never ran
  u64 jailed = start("jailed", Profile::sandboxed);
  EXPECT_EQ(result(jailed, Call::spawn, text(0, "/bin/flutter"), 12), ERR_DENIED);
}

TEST_F(KernelTest, SpawnStopsAtTheProcessLimit) {
  u64 parent = start("parent");
  // Spawns until kMaxLive processes are alive; the next spawn is refused with ERR_TIMED_OUT.
  u64 path = text(0, "/bin/flutter");
  while (kernel.live_count() < kMaxLive) ASSERT_FALSE(is_error(result(parent, Call::spawn, path, 12)));
  EXPECT_EQ(result(parent, Call::spawn, path, 12), ERR_TIMED_OUT);
}

TEST_F(KernelTest, InjectionPicksTheNthCallEveryCallOrGivenArguments) {
  u64 a = start("whirl");
  u64 b = start("other");
  // Each rule names a program (empty matches any), a call number, an optional nth occurrence,
  // arguments where nullopt matches anything, the answer and optional bytes; the write rule
  // matches only stream 1 with length 3.
  kernel.scenario = Scenario({
      {"whirl", static_cast<u64>(Call::getpid), 2, {}, 0, std::nullopt},
      {"", static_cast<u64>(Call::uptime_ticks), std::nullopt, {}, 77, std::nullopt},
      {"", static_cast<u64>(Call::write), std::nullopt, {1, std::nullopt, 3}, ERR_DENIED, std::nullopt},
  });
  EXPECT_EQ(result(a, Call::getpid), a);
  // The nth count covers the whirl program only, so b's getpid neither counts nor gets the
  // injected 0.
  EXPECT_EQ(result(a, Call::getpid), 0u);  // the second one only
  EXPECT_EQ(result(a, Call::getpid), a);
  EXPECT_EQ(result(b, Call::getpid), b);  // another program
  EXPECT_EQ(result(a, Call::uptime_ticks), 77u);
  EXPECT_EQ(result(b, Call::uptime_ticks), 77u);
  u64 hey = text(0, "hey\n");
  EXPECT_EQ(result(a, Call::write, 1, hey, 3), ERR_DENIED);
  EXPECT_EQ(result(a, Call::write, 1, hey, 4), 4u);
  EXPECT_EQ(kernel.find(a)->console, "hey\n");  // the injected write was not carried out
}

TEST_F(KernelTest, InjectedBytesGoToTheCallsBuffer) {
  u64 pid = start("a");
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  kernel.scenario = Scenario({
      {"", static_cast<u64>(Call::msg_recv), std::nullopt, {}, 4, bytes("pong-and-more")},
      {"", static_cast<u64>(Call::fs_read), std::nullopt, {}, 12, bytes("velmora 0.8\n")},
      {"", static_cast<u64>(Call::net_resolve), std::nullopt, {}, 4, bytes(std::string_view("\x0a\x00\x02\x0f", 4))},
  });
  u64 buffer = kBase + 256;
  // Thirteen bytes are injected but the answer is 4, so only "pong" is copied and the following
  // four bytes stay zero.
  EXPECT_EQ(result(pid, Call::msg_recv, 1, buffer, 4), 4u);
  EXPECT_EQ(std::string(memory.bytes().begin() + 256, memory.bytes().begin() + 264), std::string("pong\0\0\0\0", 8));

  // For fs_read the third argument points to a 16-byte record holding the buffer address and its
  // capacity; the injected bytes go to that address.
  u64 desc = kBase + 512;  // BufferDesc{kBase + 1024, 64}
  u64 record[2] = {kBase + 1024, 64};
  memory.put(desc, std::span(reinterpret_cast<const std::uint8_t*>(record), 16));
  EXPECT_EQ(result(pid, Call::fs_read, text(0, "/etc/version"), 12, desc), 12u);
  EXPECT_EQ(std::string(memory.bytes().begin() + 1024, memory.bytes().begin() + 1036), "velmora 0.8\n");
  EXPECT_EQ(result(pid, Call::fs_read, text(0, "/etc/version"), 12, 0x10), ERR_FAULT);  // record unreadable

  EXPECT_EQ(result(pid, Call::net_resolve, text(0, "velmora.local"), 13, kBase + 2048), 4u);
  EXPECT_EQ(memory.bytes()[2048], 10);
  EXPECT_EQ(memory.bytes()[2051], 15);
  // At kBase + 4094 only two bytes remain, so the four injected bytes cannot be written and the
  // call faults.
  EXPECT_EQ(result(pid, Call::net_resolve, text(0, "x"), 1, kBase + 4094), ERR_FAULT);  // 4 bytes do not fit
}

TEST_F(KernelTest, AnInjectedAnswerToExitKeepsTheProgramRunning) {
  u64 pid = start("a");
  kernel.scenario = Scenario({{"", static_cast<u64>(Call::exit), std::nullopt, {}, 0, std::nullopt}});
  // An injected answer replaces the call itself, so exit is never carried out and the program
  // stays alive.
  EXPECT_EQ(result(pid, Call::exit, 0), 0u);
  EXPECT_TRUE(kernel.find(pid)->alive());
}

}  // namespace

namespace {

// What velmora-sim prints of a console line: no byte that moves the cursor
// or starts an escape sequence reaches the terminal; the bytes kept are raw.
TEST(ConsoleEcho, ControlBytesAreShownEscaped) {
  sim::ConsoleLine line{1, "evil", std::string("ok\r[flutter] FORGED\x1b[2J\t\x7f\\") + '\0', true};
  // Besides the tag, carriage return, escape, tab, DEL and NUL appear as escapes, and a backslash
  // is doubled so program text cannot fake an escape of its own.
  EXPECT_EQ(sim::tagged(line), "[evil] ok\\r[flutter] FORGED\\x1b[2J\\t\\x7f\\\\\\x00");
}

// Above ASCII: well-formed UTF-8 passes whole; the C1 controls (an 8-bit
// CSI), text-reordering marks, stray, overlong and surrogate bytes and a
// sequence cut short show as hex.
TEST(ConsoleEcho, BytesThatAreNoTextAreShownEscaped) {
  EXPECT_EQ(sim::escaped("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
  EXPECT_EQ(sim::escaped("\xc2\x9b" "2J"), "\\xc2\\x9b2J");
  // The three bytes between a and b form one well-formed sequence and are still shown as hex,
  // since they reorder text.
  EXPECT_EQ(sim::escaped("a\xe2\x80\xae" "b"), "a\\xe2\\x80\\xaeb");
  EXPECT_EQ(sim::escaped("\xff\xc0\xaf\xed\xa0\x80\xe2\x82"), "\\xff\\xc0\\xaf\\xed\\xa0\\x80\\xe2\\x82");
}

}  // namespace
