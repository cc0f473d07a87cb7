// A program's address space as the host builds it in guest RAM, and the
// program's memory as the kernel model reaches it through that table: what
// ring 3 can read and write, what it cannot reach at all (page 0, the guard
// page, the stub, the hand-off page, the tables), and the images the loader
// refuses without keeping a page. No QEMU runs here: the table is walked as
// the CPU would walk it.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "platform/errors.hpp"
#include "platform/layout.hpp"
#include "qemu/address_space.hpp"
#include "qemu/protocol.hpp"

namespace sim::qemu {
namespace {

constexpr u64 kRam = 64ull << 20;
// What the stub publishes: a present, writable, kernel-only entry.
constexpr u64 kKernelEntry = 0x104000 | kPtePresent | kPteWrite;

// An image of three segments: headers (read-only), code, and data with
// zero-filled bytes past its file part.
ElfImage image() {
  ElfImage image;
  image.path = "test-image";
  image.entry = 0x401000;
  image.file.resize(0x2010);
  for (std::size_t i = 0; i < image.file.size(); ++i) image.file[i] = std::uint8_t(i * 7 + 1);
  image.loads = {{0x400000, 0x100, false, false, 0, 0x100},
                 {0x401000, 0x10, false, true, 0x1000, 0x10},
                 {0x402000, 0x3000, true, false, 0x2000, 0x10}};
  return image;
}

struct Guest {
  GuestRam ram{kRam};
  PagePool pool{ram, kGuestPoolStart, kRam};
  AddressSpace load(const ElfImage& loaded, ProgramSettings settings = {}) {
    return AddressSpace(ram, pool, kKernelEntry, loaded, settings);
  }
};

TEST(AddressSpace, RingThreeReachesWhatTheImageAndStackGrantOnly) {
  Guest guest;
  AddressSpace space = guest.load(image());
  GuestMemory memory(guest.ram, space.root());
  const u64 guard = space.stack_low() - kPage;
  struct Row {
    const char* what;
    u64 address;
    bool readable, writable;
  };
  const Row rows[] = {
      {"headers", 0x400000, true, false},
      {"code", 0x401000, true, false},
      {"data", 0x402000, true, true},
      {"zero-filled data, last byte", 0x404fff, true, true},
      {"past the data", 0x405000, false, false},
      {"page 0", 0x10, false, false},
      {"stack top word", kStackTop - 8, true, true},
      {"lowest stack byte", space.stack_low(), true, true},
      {"guard page", guard + kPage - 1, false, false},
      {"above the stack", kStackTop, false, false},
      {"the stub", KERNEL_BASE + STUB_LOAD_PHYS, false, false},
      {"the hand-off page", HANDOFF_VIRT, false, false},
      {"non-canonical", 0x8000'0000'0000'0000, false, false},
  };
  for (const Row& row : rows) {
    std::uint8_t byte = 0;
    EXPECT_EQ(memory.read(row.address, {&byte, 1}), row.readable) << row.what;
    EXPECT_EQ(memory.write(row.address, std::span<const std::uint8_t>(&byte, 1)), row.writable) << row.what;
  }
  EXPECT_EQ(guard + kPage, space.stack_low());
  EXPECT_EQ(space.stack_top() - space.stack_low(), 16 * kPage);
}

TEST(AddressSpace, PagesHoldTheFilePagesAsTheHostLoaderMapsThem) {
  Guest guest;
  const ElfImage loaded = image();
  AddressSpace space = guest.load(loaded);
  GuestMemory memory(guest.ram, space.root());
  std::vector<std::uint8_t> page(kPage);
  // The code page shows the whole file page, bytes around the segment too.
  ASSERT_TRUE(memory.read(0x401000, page));
  EXPECT_EQ(0, std::memcmp(page.data(), loaded.file.data() + 0x1000, kPage));
  // Past the data's file part, its page is zero: a segment with more
  // memory than file bytes.
  ASSERT_TRUE(memory.read(0x402000, page));
  EXPECT_EQ(0, std::memcmp(page.data(), loaded.file.data() + 0x2000, 0x10));
  EXPECT_EQ(std::vector<std::uint8_t>(kPage - 0x10, 0), std::vector<std::uint8_t>(page.begin() + 0x10, page.end()));
  // The stack holds the fill pattern but for a zero return address on top.
  std::uint8_t top[16];
  ASSERT_TRUE(memory.read(kStackTop - 16, top));
  EXPECT_EQ(top[0], kStackPattern);
  EXPECT_EQ(top[8], 0);
}

// Every page ring 3 can reach lies in the host's pool, none in the stub's
// first 4 MiB (its image, its tables, the hand-off page) and none is a page
// of the table itself; the one top-level entry of the upper half is the
// stub's, kernel-only.
TEST(AddressSpace, NoUserMappingReachesTheStub) {
  Guest guest;
  AddressSpace space = guest.load(image());
  u64 top = 0;
  ASSERT_TRUE(guest.ram.load(space.root() + 8 * 511, top));
  EXPECT_EQ(top, kKernelEntry);
  for (unsigned i = 256; i < 511; ++i) {
    u64 entry = 1;
    ASSERT_TRUE(guest.ram.load(space.root() + 8 * i, entry));
    EXPECT_EQ(entry, 0u) << "upper-half entry " << i;
  }
  std::set<u64> tables, leaves;
  // Depth-first over the lower half.
  std::vector<std::pair<u64, int>> pending{{space.root(), 3}};
  while (!pending.empty()) {
    auto [table, level] = pending.back();
    pending.pop_back();
    tables.insert(table);
    for (unsigned i = 0; i < (level == 3 ? 256u : 512u); ++i) {
      u64 entry = 0;
      ASSERT_TRUE(guest.ram.load(table + 8 * i, entry));
      if (!(entry & kPtePresent)) continue;
      const u64 physical = entry & kPteAddress;
      EXPECT_GE(physical, kGuestPoolStart);
      EXPECT_EQ(entry & kPteLarge, 0u);
      if (level > 0) pending.push_back({physical, level - 1});
      else leaves.insert(physical);
    }
  }
  // headers, code, three data pages, 16 stack pages
  EXPECT_EQ(leaves.size(), 21u);
  for (u64 leaf : leaves) EXPECT_FALSE(tables.count(leaf)) << "a table mapped for ring 3 at " << leaf;
}

TEST(AddressSpace, WithoutAGuardPageTheStackRunsOn) {
  Guest guest;
  ProgramSettings no_guard;
  no_guard.guard = false;
  AddressSpace open_below = guest.load(image(), no_guard);
  GuestMemory below(guest.ram, open_below.root());
  std::uint8_t byte = 1;
  EXPECT_EQ(open_below.stack_low(), kStackTop - (16 + kNoGuardPages) * kPage);
  EXPECT_TRUE(below.write(kStackTop - 17 * kPage, std::span<const std::uint8_t>(&byte, 1)));
}

TEST(AddressSpace, RefusedImagesKeepNoPage) {
  struct Row {
    const char* what;
    ElfImage image;
    ProgramSettings settings;
    const char* says;
    u64 pool_end = kRam;
  };
  ElfImage in_stack = image();
  in_stack.loads.push_back({kStackTop - 2 * kPage, 0x10, false, false, 0, 0x10});
  ElfImage writable_code = image();
  writable_code.loads[1].writable = true;
  ProgramSettings small;
  small.address_space_bytes = 64 * 1024;
  const Row rows[] = {
      {"a segment where the stack goes", in_stack, {}, "the stack cannot be mapped"},
      {"a writable, executable segment", writable_code, {}, "writable and executable"},
      {"beyond the address-space limit", image(), small, "more than its limit"},
      {"guest RAM full", image(), {}, "guest RAM is full", kGuestPoolStart + 8 * kPage},
  };
  for (const Row& row : rows) {
    GuestRam ram(kRam);
    PagePool pool(ram, kGuestPoolStart, row.pool_end);
    const u64 free = pool.free_pages();
    try {
      AddressSpace space(ram, pool, kKernelEntry, row.image, row.settings);
      ADD_FAILURE() << row.what << ": loaded";
    } catch (const std::exception& refused) {
      EXPECT_NE(std::string(refused.what()).find(row.says), std::string::npos) << row.what << ": " << refused.what();
    }
    EXPECT_EQ(pool.free_pages(), free) << row.what;
  }
}

// QEMU keeps translations of code by physical page and never sees the
// host write a page: a code page that held code before must be named for
// the stub to rewrite; a fresh one need not.
TEST(AddressSpace, CodePagesThatHeldCodeBeforeAreNamedStale) {
  Guest fresh;
  EXPECT_TRUE(fresh.load(image()).stale_code().empty());

  Guest used;
  for (u64 page = kGuestPoolStart; page < kGuestPoolStart + 64 * kPage; page += kPage) used.pool.mark_code(page);
  AddressSpace space = used.load(image());
  auto code = GuestMemory(used.ram, space.root()).translate(0x401000, false);
  ASSERT_TRUE(code);
  EXPECT_EQ(space.stale_code(), std::vector<u64>{*code & ~(kPage - 1)});
}

TEST(AddressSpace, StackHighWaterAndCopiesAcrossPages) {
  Guest guest;
  AddressSpace space = guest.load(image());
  GuestMemory memory(guest.ram, space.root());
  EXPECT_EQ(space.stack_high_water(), 0u);
  std::vector<std::uint8_t> used(100, 0xEE);
  ASSERT_TRUE(memory.write(kStackTop - 8 - used.size(), used));
  EXPECT_EQ(space.stack_high_water(), 100u);
  // A copy across the data's pages, and one that would wrap.
  std::vector<std::uint8_t> bytes(kPage + 2, 0x42), back(kPage + 2);
  ASSERT_TRUE(memory.write(0x402fff, bytes));
  ASSERT_TRUE(memory.read(0x402fff, back));
  EXPECT_EQ(back, bytes);
  std::uint8_t four[4];
  EXPECT_FALSE(memory.read(~u64{0} - 1, four));
}

}  // namespace
}  // namespace sim::qemu
