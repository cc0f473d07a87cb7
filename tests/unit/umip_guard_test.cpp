// The guard keeps the last image's result for an image equal in every byte
// it reads (a program may spawn one large image again and again): an image
// that differs in one byte of its code is guarded afresh, and a refusal
// names the path of the image at hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/elf_image.hpp"
#include "platform/umip.hpp"

namespace {

// One executable segment of a page at 0x400000: `mov $0x1234, %esi`, then
// int3 to the page's end.
sim::ElfImage image(const std::string& path) {
  sim::ElfImage image;
  image.path = path;
  image.entry = 0x400000;
  image.loads.push_back({0x400000, 4096, false, true});
  sim::CodeSegment code;
  code.address = 0x400000;
  code.bytes.assign(4096, 0xCC);
  const std::uint8_t move[] = {0xBE, 0x34, 0x12, 0x00, 0x00};
  std::copy(std::begin(move), std::end(move), code.bytes.begin());
  code.mapped_address = 0x400000;
  code.mapped = code.bytes;
  image.code.push_back(code);
  return image;
}

std::string refusal(const sim::ElfImage& image) {
  try {
    sim::guard_prevented_instructions(image);
  } catch (const sim::ImageError& error) {
    return error.what();
  }
  return "";
}

TEST(UmipGuard, AnImageDifferingInOneByteIsGuardedAfresh) {
  sim::ElfImage clean = image("clean");
  EXPECT_EQ(refusal(clean), "");
  EXPECT_EQ(refusal(clean), "");

  // The same image with an SGDT at 0x400100, in the code and as mapped.
  sim::ElfImage sgdt = image("sgdt");
  const std::uint8_t instruction[] = {0x0F, 0x01, 0x00};
  for (std::size_t i = 0; i < 3; ++i)
    sgdt.code[0].bytes[0x100 + i] = sgdt.code[0].mapped[0x100 + i] = instruction[i];
  sim::UmipGuard guard = sim::guard_prevented_instructions(sgdt);
  ASSERT_EQ(guard.breakpoints.size(), 1u);
  EXPECT_EQ(guard.breakpoints[0], 0x400100u);

  // The clean image again, then one that differs from it only as mapped
  // (an SGDT where its file bytes say int3): each is guarded afresh.
  sim::ElfImage ghost = image("ghost");
  for (std::size_t i = 0; i < 3; ++i) ghost.code[0].mapped[0x200 + i] = instruction[i];
  EXPECT_EQ(refusal(clean), "");
  EXPECT_NE(refusal(ghost), "");
}

TEST(UmipGuard, ARefusalNamesTheImageAtHand) {
  sim::ElfImage first = image("first");
  first.code[0].bytes[0x100] = first.code[0].mapped[0x100] = 0x0F;  // 0f cc cc: none
  first.code[0].bytes[0xFFE] = first.code[0].mapped[0xFFE] = 0x0F;  // 0f 01 at the page's end
  first.code[0].bytes[0xFFF] = first.code[0].mapped[0xFFF] = 0x01;
  const std::string why = refusal(first);
  ASSERT_NE(why, "");
  EXPECT_EQ(why.rfind("first: ", 0), 0u) << why;
  sim::ElfImage second = first;
  second.path = "second";
  EXPECT_EQ(refusal(second), "second" + why.substr(std::string("first").size()));
}

}  // namespace

namespace {

// Code and data in one read-and-execute segment, as ordinary toolchains lay
// it out: the ELF header (its e_shoff, 0x0f30, reads 30 0f 00 00: an SLDT
// one byte in) and a program header, code at 0x400100 (ret, then int3),
// constants at 0x400180 (zeros), the section headers saying which is
// which. The rest of the page is the file's bytes after the segment.
constexpr std::uint64_t kBase = 0x400000, kText = 0x400100, kData = 0x400180, kEnd = 0x400200;

sim::ElfImage mixed() {
  sim::ElfImage image;
  image.path = "mixed";
  image.entry = kText;
  image.loads.push_back({kBase, kEnd - kBase, false, true});
  sim::CodeSegment code;
  code.address = code.mapped_address = kBase;
  code.bytes.assign(kEnd - kBase, 0);
  const std::uint8_t shoff[] = {0x30, 0x0F, 0x00, 0x00};
  std::copy(std::begin(shoff), std::end(shoff), code.bytes.begin() + 0x28);
  std::fill(code.bytes.begin() + (kText - kBase), code.bytes.begin() + (kData - kBase), 0xCC);
  code.bytes[kText - kBase] = 0xC3;
  code.mapped = code.bytes;
  code.mapped.resize(4096, 0x11);
  image.code.push_back(code);
  image.file_headers = {{kBase, 0x40}, {kBase + 0x40, 0x38}};
  image.sections = {{kText, kText - kBase, kData - kText, true}, {kData, kData - kBase, kEnd - kData, false}};
  return image;
}

void put(sim::ElfImage& image, std::uint64_t address, std::vector<std::uint8_t> bytes) {
  sim::CodeSegment& code = image.code[0];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (address + i < kEnd) code.bytes[address - kBase + i] = bytes[i];
    code.mapped[address - kBase + i] = bytes[i];
  }
}

// The executable page as the program runs it, every write of the guard's
// made: the first offset holding a prevented opcode, or -1.
long prevented_as_run(const sim::ElfImage& image, const sim::UmipGuard& guard) {
  std::vector<std::uint8_t> page = image.code[0].mapped;
  auto write = [&](std::uint64_t address, std::uint8_t byte) {
    if (address >= kBase && address - kBase < page.size()) page[address - kBase] = byte;
  };
  for (std::uint64_t address : guard.breakpoints) write(address, 0xCC);
  for (const sim::Span& fill : guard.fills)
    for (std::uint64_t i = 0; i < fill.size; ++i) write(fill.address + i, 0xCC);
  for (const sim::CodePatch& patch : guard.patches)
    for (std::size_t i = 0; i < patch.bytes.size(); ++i) write(patch.address + i, patch.bytes[i]);
  for (std::size_t at = 0; at < page.size(); ++at)
    if (sim::prevented_opcode(page.data(), page.size(), at)) return long(at);
  return -1;
}

struct Row {
  const char* name;
  std::function<void(sim::ElfImage&)> change;
  std::vector<std::uint64_t> breakpoints;  // all of them, sorted
  std::size_t displaced;
  const char* refused = "";  // a part of the refusal; "" when guarded
};

void no_sections(sim::ElfImage& image) {
  image.sections.clear();
  image.sections_unread = "it has none";
}

// mov $15, %esi; ret: an SLDT one byte in.
const std::vector<std::uint8_t> kMoveFifteen = {0xBE, 0x0F, 0x00, 0x00, 0x00, 0xC3};

const Row kRows[] = {
    {"e_shoff 0x0f30 in the ELF header: a breakpoint on its 0f, nothing displaced", [](sim::ElfImage&) {},
     {0x400029}, 0},
    {"an SGDT in the constants: a breakpoint on its 0f",
     [](sim::ElfImage& i) { put(i, kData + 0x10, {0x0F, 0x01, 0x00}); }, {0x400029, 0x400190}, 0},
    {"mov $15, %esi in the code: displaced, the patch's int3 where the SLDT hid",
     [](sim::ElfImage& i) { put(i, kText, kMoveFifteen); }, {0x400029, 0x400101}, 1},
    {"mov $15, %esi in bytes the section headers call data, reached through a pointer only: a breakpoint "
     "inside it, nothing displaced",
     [](sim::ElfImage& i) { put(i, kData, kMoveFifteen); }, {0x400029, 0x400181}, 0},
    {"the same reached by a direct call from the code: the section headers are not used and it is displaced",
     [](sim::ElfImage& i) {
       put(i, kData, kMoveFifteen);
       put(i, kText, {0xE8, 0x7B, 0x00, 0x00, 0x00, 0xC3});  // call 0x400180
     },
     {0x400029, 0x400181}, 1},
    {"no section headers: the ELF header is still data", no_sections, {0x400029}, 0},
    {"no section headers and an SLDT in the constants inside no instruction that can be displaced: refused, "
     "saying why the section headers were not used",
     [](sim::ElfImage& i) {
       no_sections(i);
       put(i, kData, {0x30, 0x0F, 0x00, 0x00});
     },
     {}, 0, "(the section headers were not used: it has none)"},
    {"constants ending in 0f 00, made STR %esp by the int3 filling the page after them: a breakpoint on the 0f",
     [](sim::ElfImage& i) { put(i, kEnd - 2, {0x0F, 0x00}); }, {0x400029, 0x4001fe}, 0},
    {"code ending in 0f 00 made STR %esp by the fill: refused",
     [](sim::ElfImage& i) {
       std::swap(i.sections[0].executable, i.sections[1].executable);
       i.entry = kData;
       put(i, kData, {0xC3});
       put(i, kEnd - 2, {0x0F, 0x00});
     },
     {}, 0, "STR at 0x4001fe in bytes mapped executable beside the segment"},
    {"an SGDT in a read-only segment sharing the executable page: a breakpoint on its 0f",
     [](sim::ElfImage& i) {
       i.loads.push_back({kEnd, 0x100, false, false});
       put(i, kEnd + 0x10, {0x0F, 0x01, 0x00});
     },
     {0x400029, 0x400210}, 0},
};

TEST(UmipGuard, DataGetsBreakpointsCodeIsDisplaced) {
  for (const Row& row : kRows) {
    sim::ElfImage image = mixed();
    row.change(image);
    try {
      sim::UmipGuard guard = sim::guard_prevented_instructions(image);
      std::sort(guard.breakpoints.begin(), guard.breakpoints.end());
      EXPECT_EQ(row.refused, std::string()) << row.name << ": guarded";
      EXPECT_EQ(guard.breakpoints, row.breakpoints) << row.name;
      EXPECT_EQ(guard.patches.size(), row.displaced) << row.name;
      EXPECT_EQ(prevented_as_run(image, guard), -1) << row.name;
    } catch (const sim::ImageError& error) {
      EXPECT_NE(std::string(row.refused), "") << row.name << ": " << error.what();
      EXPECT_NE(std::string(error.what()).find(row.refused), std::string::npos) << row.name << ": " << error.what();
    }
  }
}

}  // namespace
