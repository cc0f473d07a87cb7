// The network calls through the kernel: the order of checks (the network
// right, then lengths, then program memory), what is stored where, and that
// a process's sockets go when it ends.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "model/calls.hpp"
#include "model/kernel.hpp"

namespace {

using namespace sim;

constexpr u64 kBase = 0x10000;
constexpr u64 kUnmapped = 0x900000;  // outside the test memory
constexpr std::string_view kProbe = "velmora-os-v0.8-udp-probe";

struct NetCallsTest : ::testing::Test {
  ManualClock clock;
  Kernel kernel{clock};
  ArrayMemory memory{kBase, 4096};

  u64 start(Profile profile = Profile::ordinary) {
    return kernel.admit("net", Rights::of(profile)).pid;
  }
  u64 call(u64 pid, Call number, u64 a0 = 0, u64 a1 = 0, u64 a2 = 0) {
    const Answer answer = kernel.call(pid, static_cast<u64>(number), {a0, a1, a2}, memory);
    EXPECT_EQ(answer.kind, Answer::Kind::result);
    return answer.value;
  }
  // A send record to 10.0.2.2 port 7 at offset in the test memory.
  u64 probe_record(u64 offset, std::string_view payload = kProbe) {
    std::string record = {10, 0, 2, 2, 7, 0};
    record += payload;
    return memory.put(kBase + offset, record);
  }
  std::string bytes_at(u64 offset, u64 length) {
    return std::string(memory.bytes().begin() + offset, memory.bytes().begin() + offset + length);
  }
};

// Without the network right every call is refused, whatever its arguments:
// nothing about handles, ports, names, lengths or addresses leaks through
// a different code.
TEST_F(NetCallsTest, EveryCallIsDeniedBeforeItsArgumentsAreLookedAt) {
  const u64 refused = start(Profile::no_network);
  const u64 garbage = ~u64{0};
  const u64 record = probe_record(0);
  const struct {
    Call call;
    Args args;
  } calls[] = {
      {Call::net_info, {kBase, 20, 0}},
      {Call::net_info, {kUnmapped, 0, 0}},
      {Call::udp_bind, {40200, 0, 0}},
      {Call::udp_bind, {0, 0, 0}},
      {Call::udp_send, {0, record, 31}},
      {Call::udp_send, {garbage, kUnmapped, garbage}},
      {Call::udp_recv, {0, kBase, 64}},
      {Call::udp_recv, {garbage, kUnmapped, 0}},
      {Call::udp_close, {0, 0, 0}},
      {Call::udp_close, {garbage, 0, 0}},
      {Call::net_resolve, {memory.put(kBase + 100, "velmora.local"), 13, kBase + 200}},
      {Call::net_resolve, {kUnmapped, garbage, kUnmapped}},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(std::string(call_info(static_cast<u64>(c.call))->name));
    EXPECT_EQ(call(refused, c.call, c.args[0], c.args[1], c.args[2]), ERR_DENIED);
  }
  // Nothing was stored: the memory beyond the send record is still zero.
  EXPECT_EQ(bytes_at(200, 4), std::string(4, '\0'));
  EXPECT_EQ(bytes_at(0, 6), std::string({10, 0, 2, 2, 7, 0}));
}

TEST_F(NetCallsTest, ProbeRoundTripThroughProgramMemory) {
  const u64 pid = start();
  ASSERT_EQ(call(pid, Call::net_info, kBase + 1000, 20), 20u);
  EXPECT_EQ(bytes_at(1000, 10), std::string({0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 10, 0, 2, 15}));
  EXPECT_EQ(bytes_at(1019, 1), std::string(1, '\1'));

  const u64 socket = call(pid, Call::udp_bind, 40100);
  ASSERT_EQ(socket, 0u);
  ASSERT_EQ(call(pid, Call::udp_send, socket, probe_record(0), 31), 25u);
  ASSERT_EQ(call(pid, Call::udp_recv, socket, kBase + 2000, 256), 31u);
  EXPECT_EQ(bytes_at(2000, 31), std::string({10, 0, 2, 2, 7, 0}) + std::string(kProbe));
  EXPECT_EQ(bytes_at(2031, 1), std::string(1, '\0'));  // nothing past the record
  EXPECT_EQ(call(pid, Call::udp_close, socket), 0u);

  const u64 name = memory.put(kBase + 3000, "velmora.local");
  ASSERT_EQ(call(pid, Call::net_resolve, name, 13, kBase + 3100), 4u);
  EXPECT_EQ(bytes_at(3100, 4), std::string({10, 0, 2, 15}));
}

// Lengths are refused before memory is read: an over-long record or name at
// an unmapped address answers ERR_INVALID, not ERR_FAULT; within the limits
// the same address faults.
TEST_F(NetCallsTest, LengthsAreJudgedBeforeMemory) {
  const u64 pid = start();
  const u64 socket = call(pid, Call::udp_bind, 40100);
  const struct {
    Call call;
    Args args;
    u64 expected;
  } cases[] = {
      {Call::udp_send, {socket, kUnmapped, 1031}, ERR_INVALID},
      {Call::udp_send, {socket, kUnmapped, 5}, ERR_INVALID},
      {Call::udp_send, {socket, kUnmapped, 1030}, ERR_FAULT},
      {Call::net_resolve, {kUnmapped, 256, kBase}, ERR_INVALID},
      {Call::net_resolve, {kUnmapped, 0, kBase}, ERR_INVALID},
      {Call::net_resolve, {kUnmapped, 255, kBase}, ERR_FAULT},
      {Call::net_info, {kUnmapped, 19, 0}, ERR_INVALID},
      {Call::net_info, {kUnmapped, 20, 0}, ERR_FAULT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(&c - cases));
    EXPECT_EQ(call(pid, c.call, c.args[0], c.args[1], c.args[2]), c.expected);
  }
}

TEST_F(NetCallsTest, ResolveStoresOnlyOnSuccess) {
  const u64 pid = start();
  memory.put(kBase + 100, "\x7f\x7f\x7f\x7f");
  const u64 other = memory.put(kBase, "example.invalid");
  EXPECT_EQ(call(pid, Call::net_resolve, other, 15, kBase + 100), ERR_NOT_FOUND);
  EXPECT_EQ(bytes_at(100, 4), "\x7f\x7f\x7f\x7f");
  const u64 name = memory.put(kBase, "velmora.local");
  EXPECT_EQ(call(pid, Call::net_resolve, name, 13, kUnmapped), ERR_FAULT);
}

// A receive into a buffer the program cannot write answers ERR_FAULT and
// loses nothing: the echo is still there for a good buffer.
TEST_F(NetCallsTest, FaultingReceiveKeepsTheDatagram) {
  const u64 pid = start();
  const u64 socket = call(pid, Call::udp_bind, 40100);
  ASSERT_EQ(call(pid, Call::udp_send, socket, probe_record(0), 31), 25u);
  EXPECT_EQ(call(pid, Call::udp_recv, socket, kUnmapped, 256), ERR_FAULT);
  EXPECT_EQ(call(pid, Call::udp_recv, socket, kBase + 2000, 256), 31u);
  EXPECT_EQ(bytes_at(2006, 25), kProbe);
  EXPECT_EQ(call(pid, Call::udp_recv, socket, kBase + 2000, 256), ERR_TIMED_OUT);
}

TEST_F(NetCallsTest, EndingAProcessFreesItsPortAndHandles) {
  const u64 first = start();
  ASSERT_EQ(call(first, Call::udp_bind, 40100), 0u);
  const u64 second = start();
  EXPECT_EQ(call(second, Call::udp_bind, 40100), ERR_INVALID);  // port taken
  kernel.end(first, End::exited(0));
  EXPECT_EQ(call(second, Call::udp_bind, 40100), 0u);
}

}  // namespace
