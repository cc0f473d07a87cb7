// Trace lines: calls decoded by the shapes of calls.def.
#include <gtest/gtest.h>

#include "model/calls.hpp"
#include "model/trace.hpp"

namespace {

using namespace sim;

constexpr u64 kBase = 0x10000;

TEST(Trace, DecodesTextRecordsAndResults) {
  ArrayMemory memory(kBase, 1024);
  u64 text = memory.put(kBase, "FLUTTER-START\n");
  EXPECT_EQ(describe_call(0, {1, text, 14}, memory), "write(1, \"FLUTTER-START\\n\", 14)");
  EXPECT_EQ(describe_call(0, {1, 0x10, 14}, memory), "write(1, <bad address 0x10>, 14)");
  EXPECT_EQ(describe_call(41, {1, 2, 3}, memory), "call_41(0x1, 0x2, 0x3)");

  u64 path = memory.put(kBase + 64, "/etc/version");
  u64 record[2] = {kBase + 128, 64};
  u64 desc = memory.put(kBase + 96, std::span(reinterpret_cast<const std::uint8_t*>(record), 16));
  u64 fs_read = static_cast<u64>(Call::fs_read);
  EXPECT_EQ(describe_call(fs_read, {path, 12, desc}, memory), "fs_read(\"/etc/version\", 12, {0x10080, 64})");
  memory.put(kBase + 128, "velmora 0.8\n");
  EXPECT_EQ(describe_result(fs_read, {path, 12, desc}, 12, memory), " = 12 -> \"velmora 0.8\\n\"");
  EXPECT_EQ(describe_result(fs_read, {path, 12, desc}, ERR_DENIED, memory), " = -8 ERR_DENIED (the caller lacks the right)");
  EXPECT_EQ(describe_value(~u64{10}), "-11");

  u64 octets = memory.put(kBase + 256, std::string_view("\x0a\x00\x02\x0f", 4));
  u64 resolve = static_cast<u64>(Call::net_resolve);
  EXPECT_EQ(describe_result(resolve, {path, 12, octets}, 4, memory), " = 4 -> 10.0.2.15");
}

TEST(Trace, LongBuffersAreCut) {
  ArrayMemory memory(kBase, 1024);
  std::string long_text(100, 'a');
  u64 text = memory.put(kBase, long_text);
  std::string line = describe_call(0, {1, text, 100}, memory);
  EXPECT_EQ(line, "write(1, \"" + std::string(64, 'a') + "\"..., 100)");
}

// Arguments are what the program passed: a mask of all ones is a number,
// not an error code.
TEST(Trace, ArgumentsInTheErrorBandAreNumbers) {
  ArrayMemory memory(kBase, 64);
  u64 path = memory.put(kBase, "/bin/init");
  EXPECT_EQ(describe_call(static_cast<u64>(Call::spawn_caps), {path, 9, ~u64{0}}, memory),
            "spawn_caps(\"/bin/init\", 9, 0xffffffffffffffff)");
  EXPECT_EQ(describe_call(static_cast<u64>(Call::wait), {ERR_DENIED, 0, 0}, memory), "wait(0xfffffffffffffff8)");
  EXPECT_EQ(describe_call(static_cast<u64>(Call::cap_check), {0x1234567890, 0, 0}, memory),
            "cap_check(0x1234567890, 0, 0)");
}

// cap_list's result counts entries: the stored handles show as numbers, as
// many as the result says and never more than the capacity holds.
TEST(Trace, HandleListShowsItsEntries) {
  ArrayMemory memory(kBase, 256);
  const u64 handles[3] = {0x1122334455667788, 0x10, 0};
  u64 list = memory.put(kBase, std::span(reinterpret_cast<const std::uint8_t*>(handles), sizeof handles));
  u64 cap_list = static_cast<u64>(Call::cap_list);
  EXPECT_EQ(describe_call(cap_list, {list, 16, 0}, memory), "cap_list(0x10000, 16)");
  EXPECT_EQ(describe_result(cap_list, {list, 16, 0}, 2, memory), " = 2 -> [0x1122334455667788, 0x10]");
  EXPECT_EQ(describe_result(cap_list, {list, 3, 0}, 7, memory), " = 7 -> [0x1122334455667788, 0x10, 0x0]");
  EXPECT_EQ(describe_result(cap_list, {list, 16, 0}, 0, memory), " = 0 -> []");
  EXPECT_EQ(describe_result(cap_list, {list, 16, 0}, ERR_INVALID, memory), " = -6 ERR_INVALID (malformed argument)");
  EXPECT_EQ(describe_result(cap_list, {0x10, 16, 0}, 1, memory), " = 1 -> <bad address 0x10>");
}

}  // namespace
