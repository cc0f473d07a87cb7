// basalt and the stand-in kernel agree on the ABI: error codes, call numbers
// and record layouts at compile time, and basalt's wrappers answered by the
// kernel model itself (through an in-process gate) at run time.
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib.hpp"
#include "model/calls.hpp"
#include "model/kernel.hpp"
#include "model/records.hpp"
#include "model/result.hpp"

// ---------------------------------------------------------------- compile time

// Every error code: the same value on both sides, and both call it an error.
#define ERROR_CODE(name, value, meaning)                                  \
  static_assert(basalt::name == sim::name, #name " differs");            \
  static_assert(basalt::is_error(basalt::name) && sim::is_error(sim::name), #name " is no error");
#include "errors.def"
#undef ERROR_CODE

// The error band starts at the same value.
static_assert(basalt::ERR_BAND_START == sim::kErrorBandStart);
static_assert(!basalt::is_error(basalt::ERR_BAND_START - 1) && !sim::is_error(sim::kErrorBandStart - 1));

// Every call: the same number under the same name.
#define CALL(number, name, kind, a0, a1, a2) \
  static_assert(static_cast<sim::u64>(basalt::Call::name) == static_cast<sim::u64>(sim::Call::name));
#include "calls.def"
#undef CALL

// BufferDesc: 16 bytes, address then length.
static_assert(sizeof(basalt::BufferDesc) == sim::kBufferDescSize);
static_assert(offsetof(basalt::BufferDesc, address) == sim::kBufferDescAddress);
static_assert(offsetof(basalt::BufferDesc, length) == sim::kBufferDescLength);

// NetInfo: 20 bytes, MAC at 0, address at 6, link at 19.
static_assert(sizeof(basalt::NetInfo) == sim::kNetInfoSize);
static_assert(offsetof(basalt::NetInfo, mac) == sim::kNetInfoMac);
static_assert(offsetof(basalt::NetInfo, address) == sim::kNetInfoAddress);
static_assert(offsetof(basalt::NetInfo, link) == sim::kNetInfoLink);

// UDP records: 4 address bytes and 2 port bytes, payload at most 1024.
static_assert(basalt::UDP_HEADER == sim::kUdpHeader);
static_assert(sizeof(basalt::Ipv4) == sim::kUdpPort - sim::kUdpAddress);
static_assert(basalt::UDP_MAX_PAYLOAD == sim::kUdpMaxPayload);

// WindowRequest: a 16-byte header of four u32, title at most 48 bytes.
static_assert(basalt::WINDOW_HEADER == sim::kWindowHeader);
static_assert(basalt::WINDOW_HEADER == 4 * sizeof(basalt::u32));
static_assert(basalt::WINDOW_TITLE_MAX == sim::kWindowTitleMax);

// Handle lists: one u64 per entry.
static_assert(sizeof(basalt::Words{}[0]) == sim::kHandleEntry);

// ---------------------------------------------------------------- run time

namespace {

using basalt::operator""_b;

// The test process's own memory, as the kernel reaches a program's: copies
// that fail for unmapped addresses instead of crashing.
class OwnMemory : public sim::Memory {
 public:
  bool read(sim::u64 address, std::span<std::uint8_t> out) override {
    iovec local{out.data(), out.size()}, remote{reinterpret_cast<void*>(address), out.size()};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == ssize_t(out.size());
  }
  bool write(sim::u64 address, std::span<const std::uint8_t> bytes) override {
    iovec local{const_cast<std::uint8_t*>(bytes.data()), bytes.size()},
        remote{reinterpret_cast<void*>(address), bytes.size()};
    return ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0) == ssize_t(bytes.size());
  }
};

// The kernel every gate call goes to, and the process making them.
sim::Kernel* gate_kernel = nullptr;
sim::u64 gate_pid = 0;

class Abi : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmora-abi-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    kernel.file_store.emplace(root_ / "data", std::map<std::string, std::filesystem::path>{});
    gate_kernel = &kernel;
    // Every kind, so each call reaches its handler; the places an ordinary
    // program reads.
    const sim::CapSet every_kind = sim::CapSet::with_kinds((sim::u64{1} << sim::kKinds) - 1);
    gate_pid = kernel.admit("abi", sim::Rights::of(sim::Profile::ordinary), 0, every_kind).pid;
  }
  void TearDown() override {
    gate_kernel = nullptr;
    std::filesystem::remove_all(root_);
  }

  sim::ManualClock clock;
  sim::Kernel kernel{clock};
  std::filesystem::path root_;
};

TEST_F(Abi, NetInfoFieldsSitWhereBasaltReadsThem) {
  basalt::NetInfo info{};
  ASSERT_EQ(basalt::net_info(info), sizeof info);
  const basalt::u8 mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  EXPECT_TRUE(std::equal(std::begin(mac), std::end(mac), info.mac));
  const basalt::u8 address[4] = {10, 0, 2, 15};
  EXPECT_TRUE(std::equal(std::begin(address), std::end(address), info.address.octets));
  EXPECT_NE(info.link, 0);
}

// basalt builds the send record's header, the kernel builds the received
// one; each side reads the other's.
TEST_F(Abi, UdpRecordsRoundTrip) {
  const basalt::u64 socket = basalt::udp_bind(4000);
  ASSERT_FALSE(basalt::is_error(socket));
  const basalt::Ipv4 peer{{10, 0, 2, 2}};
  const basalt::Bytes payload = "probe-payload"_b;
  ASSERT_EQ(basalt::udp_send(socket, peer, 7, payload), payload.size());
  basalt::u8 buffer[basalt::UDP_HEADER + basalt::UDP_MAX_PAYLOAD] = {};
  ASSERT_EQ(basalt::udp_recv(socket, buffer), basalt::UDP_HEADER + payload.size());
  EXPECT_EQ(std::string(buffer, buffer + 6), std::string("\x0a\x00\x02\x02\x07\x00", 6));
  EXPECT_EQ(std::string(buffer + 6, buffer + 6 + payload.size()), "probe-payload");

  // The largest payload basalt sends is the largest the kernel takes.
  static basalt::u8 largest[basalt::UDP_MAX_PAYLOAD + 1] = {};
  EXPECT_EQ(basalt::udp_send(socket, peer, 7, basalt::Bytes(largest, basalt::UDP_MAX_PAYLOAD)),
            basalt::UDP_MAX_PAYLOAD);
  EXPECT_EQ(basalt::udp_send(socket, peer, 7, basalt::Bytes(largest, sizeof largest)), basalt::ERR_INVALID);
}

TEST_F(Abi, WindowRequestReadsAsBasaltWroteIt) {
  const std::string title(60, 't');
  const basalt::Bytes bytes(reinterpret_cast<const basalt::u8*>(title.data()), title.size());
  const basalt::u64 handle = basalt::gui_create(120, 80, 10, 20, bytes);
  ASSERT_FALSE(basalt::is_error(handle));
  const sim::Window& window = kernel.devices.windows().at(handle);
  EXPECT_EQ(window.width, 120u);
  EXPECT_EQ(window.height, 80u);
  EXPECT_EQ(window.x, 10u);
  EXPECT_EQ(window.y, 20u);
  EXPECT_EQ(window.title, title.substr(0, basalt::WINDOW_TITLE_MAX));
}

// Read as the programs read it: four little-endian u32 at 0, 4, 8 and 12.
TEST_F(Abi, DeviceRecordIsFourLittleEndianWords) {
  basalt::u8 record[16] = {};
  ASSERT_EQ(basalt::devinfo(1, record), sim::kDeviceRecord);
  auto word = [&](sim::u64 at) {
    return basalt::u32(record[at] | record[at + 1] << 8 | record[at + 2] << 16 | record[at + 3] << 24);
  };
  EXPECT_EQ(word(sim::kDeviceClass), 2u);  // the display
  EXPECT_EQ(word(sim::kDeviceIndex), 1u);
  EXPECT_EQ(word(sim::kDeviceFirst), 640u);
  EXPECT_EQ(word(sim::kDeviceSecond), 480u);
}

// One u64 handle per entry, in kind order, each naming its kind.
TEST_F(Abi, HandleListEntriesAreWholeHandles) {
  basalt::u64 entries[sim::kKinds + 2] = {};
  ASSERT_EQ(basalt::cap_list(entries), sim::kKinds);
  for (sim::u64 k = 0; k < sim::kKinds; ++k) EXPECT_EQ(basalt::cap_check(entries[k], 0, 0), k);
  EXPECT_EQ(entries[sim::kKinds], 0u);
}

// BufferDesc both ways: the bytes fs_write reads and the buffer fs_read fills.
TEST_F(Abi, BufferDescNamesTheBytesBothWays) {
  const basalt::Bytes note = "kept across the boundary\n"_b;
  ASSERT_EQ(basalt::fs_write("/data/abi-note"_b, note), note.size());
  basalt::u8 buffer[64] = {};
  ASSERT_EQ(basalt::fs_read("/data/abi-note"_b, buffer), note.size());
  EXPECT_TRUE(basalt::Bytes(buffer, note.size()).equals(note));
  EXPECT_EQ(basalt::fs_read("/data/none"_b, buffer), basalt::ERR_NOT_FOUND);
}

}  // namespace

// Replaces gate.cpp: every call goes to the kernel model as the test
// process's own.
namespace basalt {
u64 raw_syscall(u64 number, u64 a0, u64 a1, u64 a2) {
  static OwnMemory memory;
  if (!gate_kernel) std::abort();
  const sim::Answer answer = gate_kernel->call(gate_pid, number, {a0, a1, a2}, memory);
  if (answer.kind != sim::Answer::Kind::result) std::abort();  // exit and blocking calls stay out
  return answer.value;
}
}  // namespace basalt
