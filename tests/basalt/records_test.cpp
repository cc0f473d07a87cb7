// What each wrapper hands the kernel: call number, arguments, the records
// built on basalt's stack (byte for byte), and the raw result passed back.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recording_gate.hpp"

namespace {

using namespace basalt;
using Bytes8 = std::vector<u8>;

// The pointer as the integer a wrapper hands the kernel.
u64 address_of(const void* p) { return reinterpret_cast<u64>(p); }

// Reads the little-endian 64-bit word at `offset` of a recorded record.
u64 le64(const Bytes8& bytes, size_t offset) {
  // Byte i fills bits 8i to 8i+7; bytes.at throws when the record is shorter than offset plus 8.
  u64 value = 0;
  for (size_t i = 0; i < 8; ++i) value |= u64(bytes.at(offset + i)) << (8 * i);
  return value;
}

class Records : public ::testing::Test {
 protected:
  void SetUp() override { recording::reset(); }

  // Flags any count but one, yet returns a static empty Call when nothing was recorded, so the
  // caller can read fields without indexing an empty list.
  static const recording::Call& only_call() {
    EXPECT_EQ(recording::calls().size(), 1u);
    static const recording::Call none{};
    return recording::calls().empty() ? none : recording::calls().front();
  }
};

// A result at the top of the success range, so a wrapper that judged or
// translated results would show.
constexpr u64 LAST_SUCCESS = 0xFFFFFFFFFFFFFFEF;

// Each wrapper runs twice, scripted with the largest success value and then with ERR_DENIED; both
// must come back unchanged, so a wrapper that judged or mapped results would fail one of them.
TEST_F(Records, EveryWrapperMakesOneCallAndReturnsTheRawResult) {
  u8 buffer[64] = {};
  u8 small[16] = {};
  // 16 words, so a capacity counted in entries reads 16 where one counted in bytes would read 128.
  u64 entries[16] = {};
  NetInfo info{};
  Ipv4 resolved{};
  const Bytes path = "/etc/version"_b;
  const u64 p = address_of(path.data());
  const u64 b = address_of(buffer);
  // An empty optional: arguments marked with it are not compared, since they hold addresses of
  // records built inside the wrapper.
  const std::optional<u64> any;  // an address on basalt's own stack

  // "/etc/version" is 12 bytes, hence the 12 after p; msg_send's 4 comes from first(4), and
  // buffer's 64 from its size.
  const struct {
    const char* name;
    std::function<u64()> invoke;
    u64 number;
    std::optional<u64> args[3];
  } cases[] = {
      {"yield_now", [] { return basalt::yield_now(); }, 2, {0, 0, 0}},
      {"getpid", [] { return basalt::getpid(); }, 3, {0, 0, 0}},
      {"spawn", [&] { return basalt::spawn(path); }, 4, {p, 12, 0}},
      {"wait", [] { return basalt::wait(42); }, 5, {42, 0, 0}},
      {"msg_send", [&] { return msg_send(3, Bytes(buffer).first(4)); }, 6, {3, b, 4}},
      {"msg_recv", [&] { return msg_recv(1, MutBytes(buffer)); }, 7, {1, b, 64}},
      {"devinfo", [&] { return devinfo(0, MutBytes(small)); }, 12, {0, address_of(small), 16}},
      {"fs_read", [&] { return fs_read(path, MutBytes(buffer)); }, 13, {p, 12, any}},
      {"spawn_caps", [&] { return spawn_caps(path, 0x15); }, 14, {p, 12, 0x15}},
      {"cap_list", [&] { return cap_list(Words(entries)); }, 15, {address_of(entries), 16, 0}},
      {"cap_check", [] { return cap_check(0x1234, 5, 6); }, 16, {0x1234, 5, 6}},
      {"cap_revoke", [] { return cap_revoke(5); }, 17, {5, 0, 0}},
      {"cap_restrict", [] { return cap_restrict(0, 2, 3); }, 18, {0, 2, 3}},
      {"uptime_ticks", [] { return uptime_ticks(); }, 19, {0, 0, 0}},
      {"net_info", [&] { return net_info(info); }, 20, {address_of(&info), 20, 0}},
      {"udp_bind", [] { return udp_bind(40100); }, 21, {40100, 0, 0}},
      {"udp_recv", [&] { return udp_recv(3, MutBytes(buffer)); }, 23, {3, b, 64}},
      {"udp_close", [] { return udp_close(3); }, 24, {3, 0, 0}},
      {"net_resolve", [&] { return net_resolve("velmora.local"_b, resolved); }, 25,
       {any, 13, address_of(&resolved)}},
      {"fs_write", [&] { return fs_write(path, Bytes(buffer)); }, 26, {p, 12, any}},
      {"fs_delete", [&] { return fs_delete(path); }, 27, {p, 12, 0}},
      {"fs_list", [&] { return fs_list(MutBytes(buffer)); }, 28, {b, 64, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (u64 scripted : {LAST_SUCCESS, ERR_DENIED}) {
      recording::reset();
      recording::answer(scripted);
      EXPECT_EQ(c.invoke(), scripted);
      const recording::Call& call = only_call();
      EXPECT_EQ(call.number, c.number);
      // Only arguments given a value in the case are compared.
      for (int i = 0; i < 3; ++i)
        if (c.args[i]) {
          EXPECT_EQ(call.args[i], *c.args[i]) << "argument " << i;
        }
    }
  }
}

// Both console writes must pass the caller's own buffer address and stream 1; 14 is the length of
// "FLUTTER-START\n" and 3 of its first three bytes.
TEST_F(Records, ConsoleWritesGoToStreamOneUnchanged) {
  const Bytes text = "FLUTTER-START\n"_b;
  basalt::write(text);
  write_raw(text.first(3));
  ASSERT_EQ(recording::calls().size(), 2u);
  for (const recording::Call& call : recording::calls()) {
    EXPECT_EQ(call.number, 0u);
    EXPECT_EQ(call.args[0], 1u);
    EXPECT_EQ(call.args[1], address_of(text.data()));
  }
  EXPECT_EQ(recording::calls()[0].args[2], 14u);
  EXPECT_EQ(recording::calls()[1].args[2], 3u);
}

// fs_read and fs_write pass the path in the first argument and a 16-byte BufferDesc in the third:
// the caller's buffer address at offset 0 and its length at 8, both little-endian; the written
// text is 17 bytes.
TEST_F(Records, BufferDescNamesTheCallersBuffer) {
  u8 into[128] = {};
  const Bytes data = "seventeen bytes!\n"_b;
  fs_read("/data/notes.txt"_b, MutBytes(into));
  fs_write("/data/notes.txt"_b, data);
  ASSERT_EQ(recording::calls().size(), 2u);
  const recording::Call& read = recording::calls()[0];
  const recording::Call& written = recording::calls()[1];

  EXPECT_EQ(read.text(0), "/data/notes.txt");
  ASSERT_EQ(read.bytes[2].size(), 16u);
  EXPECT_EQ(le64(read.bytes[2], 0), address_of(into));
  EXPECT_EQ(le64(read.bytes[2], 8), 128u);

  EXPECT_EQ(written.text(0), "/data/notes.txt");
  ASSERT_EQ(written.bytes[2].size(), 16u);
  EXPECT_EQ(le64(written.bytes[2], 0), address_of(data.data()));
  EXPECT_EQ(le64(written.bytes[2], 8), 17u);
}

// Little-endian bytes of v, lowest first.
Bytes8 le32(u32 v) { return {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}; }

// The window request is four little-endian u32 parameters, 16 bytes, then the title cut to at most
// 48 bytes; its length argument is 16 plus the title used, so a 100-byte title gives 64.
TEST_F(Records, WindowRequestIsParametersThenTitleCutTo48) {
  std::string long_title;
  // Letters cycling A to Z, so a cut at the wrong point changes the bytes compared.
  for (int i = 0; i < 100; ++i) long_title += char('A' + i % 26);
  const struct {
    const char* name;
    u32 params[4];
    std::string title;
    size_t title_used;
  } cases[] = {
      {"empty title", {50, 50, 0, 0}, "", 0},
      {"100-byte title", {50, 50, 0, 0}, long_title, 48},
      {"48-byte title", {1, 2, 0x03040506, 0xFFFFFFFF}, long_title.substr(0, 48), 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording::reset();
    gui_create(c.params[0], c.params[1], c.params[2], c.params[3],
               Bytes(reinterpret_cast<const u8*>(c.title.data()), c.title.size()));
    const recording::Call& call = only_call();
    EXPECT_EQ(call.number, 8u);
    EXPECT_EQ(call.args[1], 16 + c.title_used);
    EXPECT_EQ(call.args[2], 0u);
    Bytes8 expected;
    for (u32 p : c.params) {
      const Bytes8 b = le32(p);
      expected.insert(expected.end(), b.begin(), b.end());
    }
    // Only the first title_used bytes of the title belong in the expected record.
    expected.insert(expected.end(), c.title.begin(), c.title.begin() + c.title_used);
    EXPECT_EQ(call.bytes[0], expected);
  }
}

// 50, 50, 0, 0 become 50 0 0 0, 50 0 0 0 and eight zeros, then the one title byte: 17 bytes.
TEST_F(Records, SingleLetterWindowRequestBytes) {
  gui_create(50, 50, 0, 0, "x"_b);
  const Bytes8 expected = {50, 0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'x'};
  EXPECT_EQ(only_call().bytes[0], expected);
}

// The datagram record is the four address bytes in order, the port low byte first, then the
// payload; its length is 6 plus the payload, and 40100 is 0x9CA4, so its bytes are a4 9c.
TEST_F(Records, DatagramRecordIsAddressLittleEndianPortPayload) {
  const struct {
    const char* name;
    size_t payload;
    u16 port;
    u8 port_bytes[2];
  } cases[] = {
      {"probe text to the echo port", 25, 7, {7, 0}},
      {"longest payload", 1024, 40100, {0xa4, 0x9c}},
      {"empty payload", 0, 0x0102, {0x02, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording::reset();
    std::vector<u8> payload(c.payload);
    // Bytes i*7+1, so a payload copied from the wrong offset would compare unequal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = u8(i * 7 + 1);
    // Scripting the payload length lets the return check confirm the raw result is passed back.
    recording::answer(c.payload);
    EXPECT_EQ(udp_send(9, Ipv4{{10, 0, 2, 2}}, c.port, Bytes(payload.data(), payload.size())),
              c.payload);
    const recording::Call& call = only_call();
    EXPECT_EQ(call.number, 22u);
    EXPECT_EQ(call.args[0], 9u);
    EXPECT_EQ(call.args[2], 6 + c.payload);
    Bytes8 expected = {10, 0, 2, 2, c.port_bytes[0], c.port_bytes[1]};
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(call.bytes[1], expected);
  }
}

// 1025 bytes is one more than the longest payload above; the wrapper must answer ERR_INVALID with
// no call, and the queued 0 would come back instead if a call were made.
TEST_F(Records, OverlongPayloadIsRefusedWithoutACall) {
  std::vector<u8> payload(1025, 'p');
  recording::answer(0);
  EXPECT_EQ(udp_send(9, Ipv4{{10, 0, 2, 2}}, 7, Bytes(payload.data(), payload.size())), ERR_INVALID);
  EXPECT_TRUE(recording::calls().empty());
}

// The capacity argument is the number of 64-bit entries, 16, not their size in bytes.
TEST_F(Records, HandleListCapacityIsInEntries) {
  u64 entries[16] = {};
  cap_list(Words(entries));
  const recording::Call& call = only_call();
  EXPECT_EQ(call.args[0], address_of(entries));
  EXPECT_EQ(call.args[1], 16u);
}

// The last sixteen values, 0xFFFFFFFFFFFFFFF0 up to all ones, are errors; 0xFFFFFFFFFFFFFFEF is
// the largest success, and the named codes are small negatives taken as u64.
TEST(ErrorBand, SixteenCodesAtTheTopOfTheRange) {
  const struct {
    u64 result;
    bool error;
  } cases[] = {
      {0, false},
      {64, false},
      {0xFFFFFFFFFFFFFFEF, false},
      {0xFFFFFFFFFFFFFFF0, true},
      {0xFFFFFFFFFFFFFFFF, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_error(c.result), c.error) << std::hex << c.result;

  EXPECT_EQ(ERR_NOT_FOUND, u64(-4));
  EXPECT_EQ(ERR_TIMED_OUT, u64(-5));
  EXPECT_EQ(ERR_INVALID, u64(-6));
  EXPECT_EQ(ERR_DENIED, u64(-8));
}

}  // namespace
