// Which executable bytes are code: the section headers when they agree with
// the segments and with the code's own direct transfers, else everything
// but the ELF and program headers. Each row changes one thing in an image
// laid out as ordinary toolchains do (headers, code and constants in one
// read-and-execute segment) and states the code the map finds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/code_map.hpp"
#include "platform/elf_image.hpp"

namespace {

constexpr std::uint64_t kBase = 0x200000;
constexpr std::uint64_t kText = kBase + 0x80;   // 16 bytes of code
constexpr std::uint64_t kData = kBase + 0x90;   // 16 bytes of constants
constexpr std::uint64_t kEnd = kBase + 0xa0;

// One read-and-execute segment at offset 0: the ELF header (0x40 bytes),
// one program header (0x38), padding, then code: a call 5 bytes ahead
// (e8 00 00 00 00), a ret and nops; then constants.
sim::ElfImage image() {
  sim::ElfImage image;
  image.path = "image";
  image.entry = kText;
  image.loads.push_back({kBase, kEnd - kBase, false, true});
  sim::CodeSegment code;
  code.address = kBase;
  code.bytes.assign(kEnd - kBase, 0);
  const std::uint8_t text[] = {0xE8, 0x00, 0x00, 0x00, 0x00, 0xC3};
  std::copy(std::begin(text), std::end(text), code.bytes.begin() + (kText - kBase));
  std::fill(code.bytes.begin() + (kText - kBase) + 6, code.bytes.begin() + (kData - kBase), 0x90);
  code.mapped_address = kBase;
  code.mapped = code.bytes;
  code.mapped.resize(4096, 0);
  image.code.push_back(code);
  image.file_headers = {{kBase, 0x40}, {kBase + 0x40, 0x38}};
  image.sections = {{kText, kText - kBase, 0x10, true}, {kData, kData - kBase, 0x10, false}};
  return image;
}

void no_sections(sim::ElfImage& image) {
  image.sections.clear();
  image.sections_unread = "it has none";
}

void put(sim::ElfImage& image, std::uint64_t address, std::vector<std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i)
    image.code[0].bytes[address - kBase + i] = image.code[0].mapped[address - kBase + i] = bytes[i];
}

std::string spans(const std::vector<sim::Span>& spans) {
  std::string text;
  char cell[48];
  for (const sim::Span& span : spans) {
    std::snprintf(cell, sizeof cell, "%s%llx-%llx", text.empty() ? "" : " ",
                  static_cast<unsigned long long>(span.address), static_cast<unsigned long long>(span.address + span.size));
    text += cell;
  }
  return text;
}

struct Row {
  const char* name;
  std::function<void(sim::ElfImage&)> change;
  const char* code;     // the code spans, "from-to" in hex
  const char* unused;   // a part of why the section headers were not used; "" when they were
};

const Row kRows[] = {
    {"the section headers as the linker wrote them: the code section alone", [](sim::ElfImage&) {},
     "200080-200090", ""},
    {"a direct transfer out of every executable byte is no lie",
     [](sim::ElfImage& i) { put(i, kText, {0xE8, 0x00, 0x00, 0x10, 0x00}); }, "200080-200090", ""},
    {"no section headers: all but the ELF and program headers", no_sections, "200078-2000a0", "it has none"},
    {"a section that runs past its segment's file bytes",
     [](sim::ElfImage& i) { i.sections[1].size = 0x20; }, "200078-2000a0", "does not match"},
    {"a section whose file offset is not where the segment maps its address",
     [](sim::ElfImage& i) { i.sections[0].offset += 1; }, "200078-2000a0", "does not match"},
    {"a section that wraps the address space",
     [](sim::ElfImage& i) { i.sections[1].size = ~std::uint64_t{0}; }, "200078-2000a0", "wraps"},
    {"a data section over the code section", [](sim::ElfImage& i) { i.sections[1].address = kText + 8; },
     "200078-2000a0", "does not match"},
    {"a data section over the code section, at the matching offset",
     [](sim::ElfImage& i) {
       i.sections[1].address = kText + 8;
       i.sections[1].offset = kText + 8 - kBase;
       i.sections[1].size = 8;
     },
     "200078-2000a0", "overlaps an executable one"},
    {"the entry point in the constants", [](sim::ElfImage& i) { i.entry = kData; }, "200078-2000a0",
     "entry point 0x200090"},
    {"a call from the code into what the headers call data",
     [](sim::ElfImage& i) { put(i, kText, {0xE8, 0x0B, 0x00, 0x00, 0x00}); }, "200078-2000a0",
     "leads to 0x200090"},
    {"a conditional jump from the code into the ELF header: not even the headers are data",
     [](sim::ElfImage& i) { put(i, kText + 8, {0x0F, 0x84, 0x72, 0xFF, 0xFF, 0xFF}); }, "200000-2000a0",
     "leads to 0x200000"},
    {"no section headers and the entry in the ELF header: everything",
     [](sim::ElfImage& i) {
       no_sections(i);
       i.entry = kBase + 0x18;
     },
     "200000-2000a0", "it has none"},
    {"no section headers and a jump from the code into the program headers: everything",
     [](sim::ElfImage& i) {
       no_sections(i);
       put(i, kText + 6, {0xEB, 0xB8});  // jmp 0x200040
     },
     "200000-2000a0", "it has none"},
};

TEST(CodeMap, Rows) {
  for (const Row& row : kRows) {
    sim::ElfImage changed = image();
    row.change(changed);
    const sim::CodeMap map = sim::map_code(changed);
    EXPECT_EQ(spans(map.code), row.code) << row.name;
    if (std::string(row.unused).empty())
      EXPECT_EQ(map.sections_unused, "") << row.name;
    else
      EXPECT_NE(map.sections_unused.find(row.unused), std::string::npos) << row.name << ": " << map.sections_unused;
  }
}

TEST(CodeMap, RelativeTargets) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool relative;
    std::uint64_t target;
  };
  const Case cases[] = {
      {{0xE8, 0x10, 0x00, 0x00, 0x00}, true, 0x1015},                     // call rel32
      {{0xE9, 0xFB, 0xFF, 0xFF, 0xFF}, true, 0x1000},                     // jmp rel32 back to itself
      {{0xEB, 0x80}, true, 0x1002 - 0x80},                                // jmp rel8
      {{0x74, 0x05}, true, 0x1007},                                       // je rel8
      {{0x0F, 0x8F, 0x00, 0x01, 0x00, 0x00}, true, 0x1106},               // jg rel32
      {{0xE3, 0x02}, true, 0x1004},                                       // jrcxz
      {{0xE2, 0xFE}, true, 0x1000},                                       // loop
      {{0x3E, 0x3E, 0xE9, 0x00, 0x00, 0x00, 0x00}, true, 0x1007},         // jmp behind ds prefixes
      {{0xF2, 0xE8, 0x00, 0x00, 0x00, 0x00}, true, 0x1006},               // bnd call
      {{0x66, 0xE9, 0x00, 0x01}, false, 0},                               // a 16-bit distance
      {{0xFF, 0x25, 0x00, 0x00, 0x00, 0x00}, false, 0},                   // indirect jmp
      {{0xFF, 0xD0}, false, 0},                                           // call *%rax
      {{0xBE, 0x0F, 0x00, 0x00, 0x00}, false, 0},                         // mov $15, %esi
  };
  for (const Case& c : cases) {
    std::uint64_t target = 0;
    const bool relative = sim::relative_target(c.bytes.data(), c.bytes.size(), 0x1000, target);
    EXPECT_EQ(relative, c.relative) << "bytes starting " << std::hex << int(c.bytes[0]);
    if (relative) EXPECT_EQ(target, c.target) << "bytes starting " << std::hex << int(c.bytes[0]);
  }
}

}  // namespace
