// The capability, device and window calls as the kernel answers them: the
// store behind Kernel::allowed, spawn_caps's child sets, the handle list in
// program memory, and the window and device records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model/handlers.hpp"
#include "model/kernel.hpp"

namespace {

using namespace sim;

// Program memory here is 4096 bytes starting at this address, so an address such as 0x10 lies
// outside it, which is how the tests provoke ERR_FAULT.
constexpr u64 kBase = 0x10000;
// Neither of these kinds is among the ordinary profile's kinds, which is why ordinary processes
// are refused gui_create and devinfo below.
constexpr u64 kWindowKinds = kind_bit(Kind::window) | kind_bit(Kind::device);

// Records each program name the kernel asks to launch and always reports success, so an empty
// started list proves that no refused spawn got as far as launching.
struct FakeLauncher : Launcher {
  std::vector<std::string> started;
  bool launch(Process&, const std::string& program) override {
    started.push_back(program);
    return true;
  }
};

struct CapCallsTest : ::testing::Test {
  ManualClock clock;
  FakeLauncher launcher;
  Kernel kernel{clock, &launcher};
  ArrayMemory memory{kBase, 4096};

  u64 start(Profile profile = Profile::ordinary) { return kernel.admit("p", Rights::of(profile)).pid; }
  u64 start_with(u64 kinds) {
    return kernel.admit("p", Rights::of(Profile::child), 0, CapSet::with_kinds(kinds)).pid;
  }
  // Every call in these tests must come back as a plain result; refusals arrive as error values
  // such as ERR_DENIED, not as another kind of answer.
  u64 result(u64 pid, Call number, u64 a0 = 0, u64 a1 = 0, u64 a2 = 0) {
    Answer answer = kernel.call(pid, static_cast<u64>(number), {a0, a1, a2}, memory);
    EXPECT_EQ(answer.kind, Answer::Kind::result);
    return answer.value;
  }
  // Places bytes at kBase plus offset and returns the address put reports, which the call then
  // receives as its pointer argument.
  u64 text(u64 offset, std::string_view bytes) { return memory.put(kBase + offset, bytes); }
  // Reads the index-th 8-byte slot at offset straight from the backing bytes, so the test sees
  // exactly what the kernel stored there.
  u64 entry(u64 offset, u64 index) {
    u64 value = 0;
    std::memcpy(&value, memory.bytes().data() + offset + 8 * index, 8);
    return value;
  }
};

TEST_F(CapCallsTest, EveryGateAnswersFromTheStoreAtTheCurrentTick) {
  u64 pid = start();
  clock.advance(100);
  // Clock kind 4, rights 2, expiry 3 set at tick 100: usable through tick 102 and refused from
  // 103, as the next lines check.
  EXPECT_EQ(result(pid, Call::cap_restrict, 4, 2, 3), 0u);  // clock kind lapses at tick 103
  clock.advance(2);
  EXPECT_EQ(result(pid, Call::uptime_ticks), 102u);
  clock.advance(1);
  EXPECT_EQ(result(pid, Call::uptime_ticks), ERR_DENIED);
  EXPECT_EQ(result(pid, Call::cap_revoke, 4), ERR_DENIED);  // a lapsed kind is gone

  // Revoking kind 5 takes away spawning, so spawn, wait and spawn_caps are all refused and the
  // launcher is never reached; 12 is the length of the path.
  EXPECT_EQ(result(pid, Call::cap_revoke, 5), 0u);
  EXPECT_EQ(result(pid, Call::spawn, text(0, "/bin/flutter"), 12), ERR_DENIED);
  EXPECT_EQ(result(pid, Call::wait, 1), ERR_DENIED);
  EXPECT_EQ(result(pid, Call::spawn_caps, text(0, "/bin/flutter"), 12, 1), ERR_DENIED);
  EXPECT_TRUE(launcher.started.empty());
  EXPECT_FALSE(sim::kind_of(99));  // a number that is no kind names nothing to allow
}

// The kernel gates each call on the kind calls.def says it needs: a process
// holding every kind but one that has just lapsed is denied every call that
// needs it, before any argument is looked at.
TEST_F(CapCallsTest, EveryCallNeedingALapsedKindIsDenied) {
  // Each pass admits a fresh process with kinds 0xFF, restricts only the call's kind to lapse one
  // tick later and advances the clock, so that kind alone is gone when the call is made with
  // all-zero arguments.
  int gated = 0;
  for (const CallInfo& info : all_calls()) {
    const auto kind = info.needs;
    if (!kind) continue;
    ++gated;
    u64 pid = start_with(0xFF);
    ASSERT_EQ(result(pid, Call::cap_restrict, static_cast<u64>(*kind), kRightsAll, 1), 0u);
    clock.advance(1);
    EXPECT_EQ(result(pid, static_cast<Call>(info.number)), ERR_DENIED) << info.name;
  }
  EXPECT_EQ(gated, 18);  // all but write, exit, yield_now, getpid and the four capability calls
  EXPECT_TRUE(launcher.started.empty());
}

TEST_F(CapCallsTest, SpawnCapsGivesExactlyTheMaskAndNeverMore) {
  u64 parent = start();
  u64 path = text(0, "/bin/heir");
  clock.advance(10);
  ASSERT_EQ(result(parent, Call::cap_restrict, 0, 3, 50), 0u);  // file read until tick 60
  // Mask 0x15 asks for kinds 0, 2 and 4; 9 is the byte length of /bin/heir.
  u64 child = result(parent, Call::spawn_caps, path, 9, 0x15);
  ASSERT_FALSE(is_error(child));
  EXPECT_EQ(kernel.find(child)->parent, parent);
  CapSet held = kernel.caps.held(child, clock.ticks());
  EXPECT_EQ(held.kinds(), 0x15u);
  EXPECT_EQ(held[Kind::file_read]->expires_at, 60u);  // the parent's deadline comes along

  struct Row {
    const char* what;
    Profile profile;
    u64 mask, want;
  };
  const Row rows[] = {
      {"window not held", Profile::ordinary, 0x15 | kind_bit(Kind::window), ERR_DENIED},
      {"a bit that is no kind", Profile::ordinary, u64{1} << 40, ERR_INVALID},
      {"sandboxed, every bit", Profile::sandboxed, ~u64{0}, ERR_DENIED},
      {"sandboxed, nothing", Profile::sandboxed, 0, ERR_DENIED},
      {"read-fenced asks for spawn", Profile::read_fenced, kind_bit(Kind::spawn), ERR_DENIED},
  };
  for (const Row& row : rows) EXPECT_EQ(result(start(row.profile), Call::spawn_caps, path, 9, row.mask), row.want) << row.what;
  // Only the successful spawn_caps launched, and the launcher receives the program name without
  // the /bin/ part of the path.
  EXPECT_EQ(launcher.started, std::vector<std::string>{"heir"});

  // A kind narrowed to use only cannot be handed on: spawn leaves it out,
  // spawn_caps naming it is refused.
  ASSERT_EQ(result(parent, Call::cap_restrict, 2, 2, 0), 0u);
  u64 second = result(parent, Call::spawn, path, 9);
  ASSERT_FALSE(is_error(second));
  // Plain spawn copies the parent's kinds minus the use-only one: 0x3F with bit 2 cleared is 0x3B.
  EXPECT_EQ(kernel.caps.held(second, clock.ticks()).kinds(), 0x3Bu);
  EXPECT_EQ(result(parent, Call::spawn_caps, path, 9, kind_bit(Kind::messages)), ERR_DENIED);
}

// The 128 bytes of 0xAA marks give sixteen 8-byte slots; an ordinary process lists six handles,
// and cap_check on each answers its slot index, so handles are stored in kind order.
TEST_F(CapCallsTest, HandleListIsWrittenAsLittleEndianEntriesWithinTheCapacity) {
  u64 pid = start();
  std::vector<std::uint8_t> marks(128, 0xAA);
  u64 list = memory.put(kBase + 256, marks);
  EXPECT_EQ(result(pid, Call::cap_list, list, 16), 6u);  // kinds 0 to 5
  for (u64 i = 0; i < 6; ++i) {
    u64 handle = entry(256, i);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(result(pid, Call::cap_check, handle, 0, 0), i) << "entry " << i;
  }
  EXPECT_EQ(entry(256, 6), 0xAAAAAAAAAAAAAAAAu);  // nothing past what was stored
  // Flipping bit 32 of a genuine handle makes a forged one, which cap_check refuses.
  EXPECT_EQ(result(pid, Call::cap_check, entry(256, 0) ^ (u64{1} << 32), 0, 0), ERR_DENIED);

  memory.put(kBase + 256, marks);
  // The marks were laid down again so that a capacity of 2 can be seen to leave the third slot
  // untouched.
  EXPECT_EQ(result(pid, Call::cap_list, list, 2), 2u);
  EXPECT_EQ(entry(256, 2), 0xAAAAAAAAAAAAAAAAu);
  // An unreadable list faults, but a capacity of 0 succeeds even at that address, since nothing is
  // stored.
  EXPECT_EQ(result(pid, Call::cap_list, 0x10, 16), ERR_FAULT);
  EXPECT_EQ(result(pid, Call::cap_list, 0x10, 0), 0u);
  // Both oversized capacities are invalid rather than faults, including ~0/8, whose byte count
  // 2^64 - 8 does not wrap.
  EXPECT_EQ(result(pid, Call::cap_list, list, ~u64{0}), ERR_INVALID);
  EXPECT_EQ(result(pid, Call::cap_list, list, ~u64{0} / 8), ERR_INVALID);
  EXPECT_EQ(result(start(Profile::sandboxed), Call::cap_list, list, 16), 0u);
}

TEST_F(CapCallsTest, AnEndedProcessHoldsNothingAndItsWindowsClose) {
  u64 pid = start_with(kWindowKinds | 0x3F);
  // Width 50 and height 50 as 32-bit words, x and y zero, then the one-byte title, 17 bytes in
  // all, in the layout the WindowRequests helper builds.
  u64 request = memory.put(kBase, std::vector<std::uint8_t>{50, 0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'x'});
  ASSERT_EQ(result(pid, Call::gui_create, request, 17), 1u);
  // Ending the process must drop every kind it held and close the window it opened, with no close
  // call made.
  kernel.end(pid, End::exited(0));
  EXPECT_EQ(kernel.caps.held(pid, clock.ticks()).kinds(), 0u);
  EXPECT_TRUE(kernel.devices.windows().empty());
}

TEST_F(CapCallsTest, WindowAndDeviceNeedTheirKinds) {
  u64 request = memory.put(kBase, std::vector<std::uint8_t>{50, 0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'x'});
  u64 buffer = kBase + 512;
  // Sandboxed, ordinary and a 0x15 holder all lack both kinds and are refused both calls.
  for (u64 pid : {start(Profile::sandboxed), start(), start_with(0x15)}) {
    EXPECT_EQ(result(pid, Call::gui_create, request, 17), ERR_DENIED);
    EXPECT_EQ(result(pid, Call::devinfo, 0, buffer, 16), ERR_DENIED);
  }
  // One kind alone does not open the other call: gui_create needs window, devinfo needs device.
  EXPECT_EQ(result(start_with(kind_bit(Kind::device)), Call::gui_create, request, 17), ERR_DENIED);
  EXPECT_EQ(result(start_with(kind_bit(Kind::window)), Call::devinfo, 0, buffer, 16), ERR_DENIED);
  EXPECT_TRUE(kernel.devices.windows().empty());
  EXPECT_EQ(memory.bytes()[512], 0);  // a refusal stores nothing
}

TEST_F(CapCallsTest, WindowRequests) {
  u64 pid = start_with(kWindowKinds);
  // Builds a 16-byte header of width, height, x and y as 32-bit words in host order, appends the
  // title, and always writes it at kBase; the length passed to gui_create decides how much is
  // read.
  auto request = [&](std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y, std::string title) {
    std::vector<std::uint8_t> bytes(16);
    std::uint32_t fields[4] = {w, h, x, y};
    std::memcpy(bytes.data(), fields, 16);
    bytes.insert(bytes.end(), title.begin(), title.end());
    return memory.put(kBase, bytes);
  };
  EXPECT_EQ(result(pid, Call::gui_create, request(50, 50, 0, 0, "x"), 17), 1u);
  const Window& first = kernel.devices.windows().at(1);
  EXPECT_EQ(first.width, 50u);
  EXPECT_EQ(first.height, 50u);
  EXPECT_EQ(first.title, "x");
  EXPECT_EQ(result(pid, Call::gui_create, request(640, 480, 0, 0, ""), 16), 2u);
  // A 1x1 window at 639,479 with a 48-byte title, length 16 + 48 = 64, is still accepted and gets
  // id 3.
  EXPECT_EQ(result(pid, Call::gui_create, request(1, 1, 639, 479, std::string(48, 't')), 64), 3u);

  struct Row {
    const char* what;
    u64 address, length, want;
  };
  const Row rows[] = {
      {"shorter than the header", request(50, 50, 0, 0, ""), 15, ERR_INVALID},
      {"title over 48 bytes", request(50, 50, 0, 0, std::string(49, 't')), 65, ERR_INVALID},
      {"no width", request(0, 50, 0, 0, ""), 16, ERR_INVALID},
      {"off the right edge", request(50, 50, 591, 0, ""), 16, ERR_INVALID},
      {"edge that wraps 32 bits", request(2, 2, 0xFFFFFFFF, 0, ""), 16, ERR_INVALID},
      {"off the bottom", request(1, 481, 0, 0, ""), 16, ERR_INVALID},
      {"unreadable", 0x10, 17, ERR_FAULT},
  };
  for (const Row& row : rows) EXPECT_EQ(result(pid, Call::gui_create, row.address, row.length), row.want) << row.what;
  EXPECT_EQ(kernel.devices.windows().size(), 3u);

  // Fills up to kMaxWindows; one more request is then answered ERR_TIMED_OUT rather than
  // ERR_INVALID.
  for (u64 i = kernel.devices.windows().size(); i < kMaxWindows; ++i)
    ASSERT_FALSE(is_error(result(pid, Call::gui_create, request(1, 1, 0, 0, ""), 16)));
  EXPECT_EQ(result(pid, Call::gui_create, request(1, 1, 0, 0, ""), 16), ERR_TIMED_OUT);
}

TEST_F(CapCallsTest, DeviceRecords) {
  u64 pid = start_with(kWindowKinds);
  u64 buffer = kBase + 512;
  const std::vector<std::uint8_t> console = {1, 0, 0, 0, 0, 0, 0, 0, 80, 0, 0, 0, 25, 0, 0, 0};
  const std::vector<std::uint8_t> display = {2, 0, 0, 0, 1, 0, 0, 0, 0x80, 2, 0, 0, 0xE0, 1, 0, 0};
  // devinfo stores exactly one 16-byte record per index and answers its length; the 64-byte buffer
  // for index 1 gets the same 16.
  EXPECT_EQ(result(pid, Call::devinfo, 0, buffer, 16), 16u);
  EXPECT_EQ(std::vector<std::uint8_t>(memory.bytes().begin() + 512, memory.bytes().begin() + 528), console);
  EXPECT_EQ(result(pid, Call::devinfo, 1, buffer, 64), 16u);
  EXPECT_EQ(std::vector<std::uint8_t>(memory.bytes().begin() + 512, memory.bytes().begin() + 528), display);
  EXPECT_EQ(memory.bytes()[528], 0);  // only the record, however large the buffer

  // Index 2 names no device, a 15-byte buffer is too small for a record, and an unreadable buffer
  // faults.
  EXPECT_EQ(result(pid, Call::devinfo, 2, buffer, 16), ERR_NOT_FOUND);
  EXPECT_EQ(result(pid, Call::devinfo, 0, buffer, 15), ERR_INVALID);
  EXPECT_EQ(result(pid, Call::devinfo, 0, 0x10, 16), ERR_FAULT);
}

}  // namespace
