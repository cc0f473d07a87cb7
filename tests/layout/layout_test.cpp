// Checks over every built program image in the bin directory: what the
// loader relies on (a static x86-64 executable, read-only headers and
// constants at 0x200000, code after them, nothing writable), the entry at
// _start, exactly one kernel entry (the gate's syscall; none in programs
// that link nothing) and the size. Sizes are printed, one line per image.
#include <capstone.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "elf_image.hpp"

namespace {

constexpr std::uint64_t IMAGE_BASE = 0x200000;
constexpr std::uint64_t PAGE = 4096;
constexpr std::uint64_t SIZE_AIM = 4096;

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream stream(list);
  for (std::string name; std::getline(stream, name, ',');)
    if (!name.empty()) out.push_back(name);
  return out;
}

const std::vector<std::string> PROGRAMS = split(VELMORA_PROGRAM_LIST);
const std::vector<std::string> BARE_PROGRAMS = split(VELMORA_BARE_PROGRAM_LIST);

std::string image_path(const std::string& name) { return std::string(VELMORA_BIN_DIR) + "/" + name; }
std::string unstripped_path(const std::string& name) { return std::string(VELMORA_ELF_DIR) + "/" + name + ".elf"; }

// Instruction counts over a linear sweep of the code; `complete` says every
// byte decoded, so no instruction can hide behind an undecoded gap.
struct Disassembly {
  bool complete = false;
  std::map<unsigned, int> counts;

  int count(unsigned id) const {
    auto it = counts.find(id);
    return it == counts.end() ? 0 : it->second;
  }
};

Disassembly disassemble(const std::vector<std::uint8_t>& code, std::uint64_t address) {
  Disassembly result;
  csh handle;
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle) != CS_ERR_OK) return result;
  cs_insn* instructions = nullptr;
  const size_t n = cs_disasm(handle, code.data(), code.size(), address, 0, &instructions);
  std::uint64_t decoded = 0;
  for (size_t i = 0; i < n; ++i) {
    ++result.counts[instructions[i].id];
    decoded += instructions[i].size;
  }
  result.complete = decoded == code.size();
  if (n != 0) cs_free(instructions, n);
  cs_close(&handle);
  return result;
}

class Image : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    image_ = ElfImage::load(image_path(GetParam()));
    ASSERT_TRUE(image_) << "cannot read an ELF image at " << image_path(GetParam());
  }

  const ElfImage& image() const { return *image_; }

  std::vector<Elf64_Phdr> loads() const {
    std::vector<Elf64_Phdr> out;
    for (const Elf64_Phdr& s : image().segments)
      if (s.p_type == PT_LOAD) out.push_back(s);
    return out;
  }

  // The second loadable segment, the code; ASSERT in the caller on loads().
  Elf64_Phdr code() const { return loads().at(1); }

 private:
  std::optional<ElfImage> image_;
};

TEST_P(Image, IsAStaticX86_64Executable) {
  const Elf64_Ehdr& h = image().header;
  EXPECT_EQ(std::memcmp(h.e_ident, ELFMAG, SELFMAG), 0);
  EXPECT_EQ(h.e_ident[EI_CLASS], ELFCLASS64);
  EXPECT_EQ(h.e_ident[EI_DATA], ELFDATA2LSB);
  EXPECT_EQ(h.e_machine, EM_X86_64);
  EXPECT_EQ(h.e_type, ET_EXEC);
  for (const Elf64_Phdr& s : image().segments) {
    EXPECT_NE(s.p_type, PT_INTERP) << "interpreter requested";
    EXPECT_NE(s.p_type, PT_DYNAMIC) << "dynamic section";
  }
}

TEST_P(Image, HeadersAndConstantsReadOnlyThenCode) {
  const std::vector<Elf64_Phdr> segments = loads();
  ASSERT_EQ(segments.size(), 2u);
  const Elf64_Phdr& first = segments[0];
  const Elf64_Phdr& text = segments[1];
  const Elf64_Ehdr& h = image().header;

  EXPECT_EQ(first.p_vaddr, IMAGE_BASE);
  EXPECT_EQ(first.p_offset, 0u);
  EXPECT_EQ(first.p_flags, unsigned(PF_R));
  EXPECT_GE(first.p_filesz, h.e_phoff + h.e_phnum * sizeof(Elf64_Phdr)) << "headers not covered";

  EXPECT_EQ(text.p_flags, unsigned(PF_R | PF_X));
  EXPECT_GT(text.p_filesz, 0u);
  // A page of its own: mapping it executable must not make the constants so.
  EXPECT_GT(text.p_vaddr / PAGE, (first.p_vaddr + first.p_memsz - 1) / PAGE);
  for (const Elf64_Phdr& s : segments) {
    EXPECT_EQ(s.p_vaddr % PAGE, s.p_offset % PAGE) << "file offset not congruent to the address";
    EXPECT_EQ(s.p_filesz, s.p_memsz) << "zero-filled memory means a bss";
  }
}

TEST_P(Image, NothingWritable) {
  for (const Elf64_Phdr& s : image().segments)
    EXPECT_EQ(s.p_flags & PF_W, 0u) << "segment of type " << s.p_type << " is writable";
}

TEST_P(Image, EntersAtStart) {
  // The stripped image has no symbols; its linked twin names _start.
  const std::optional<ElfImage> linked = ElfImage::load(unstripped_path(GetParam()));
  ASSERT_TRUE(linked) << unstripped_path(GetParam());
  const std::optional<std::uint64_t> start = linked->symbol("_start");
  ASSERT_TRUE(start) << "no _start symbol";
  EXPECT_EQ(image().header.e_entry, *start);
  ASSERT_EQ(loads().size(), 2u);
  EXPECT_GE(*start, code().p_vaddr);
  EXPECT_LT(*start, code().p_vaddr + code().p_memsz);
}

TEST_P(Image, OnlyTheGateEntersTheKernel) {
  ASSERT_EQ(loads().size(), 2u);
  const Disassembly code_seen = disassemble(image().contents(code()), code().p_vaddr);
  ASSERT_TRUE(code_seen.complete) << "the code segment does not disassemble to its end";
  const bool bare = std::find(BARE_PROGRAMS.begin(), BARE_PROGRAMS.end(), GetParam()) != BARE_PROGRAMS.end();
  EXPECT_EQ(code_seen.count(X86_INS_SYSCALL), bare ? 0 : 1);
  EXPECT_EQ(code_seen.count(X86_INS_SYSENTER) + code_seen.count(X86_INS_INT), 0);
}

TEST_P(Image, UnderFourKibibytes) {
  const std::uint64_t size = image().bytes.size();
  std::cout << "image " << GetParam() << ": " << size << " bytes\n";
  RecordProperty("bytes", std::to_string(size));
  EXPECT_LT(size, SIZE_AIM);
}

INSTANTIATE_TEST_SUITE_P(Built, Image, ::testing::ValuesIn(PROGRAMS), [](const auto& info) {
  std::string name = info.param;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

TEST(Images, FoundationProgramsAreAmongThem) {
  for (const char* name : {"whirl-bounded", "treadmill", "halt-trap", "faultline", "flutter",
                           "cliff-scout", "armor-scout"}) {
    EXPECT_NE(std::find(PROGRAMS.begin(), PROGRAMS.end(), name), PROGRAMS.end()) << name;
    EXPECT_TRUE(std::filesystem::exists(image_path(name))) << name;
  }
}

// The probes whose point is one privileged instruction must still contain it
// after optimisation.
TEST(Images, PrivilegedProbesKeepTheirInstruction) {
  const struct {
    const char* program;
    unsigned instruction;
  } cases[] = {{"halt-trap", X86_INS_HLT}, {"armor-scout", X86_INS_SGDT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::optional<ElfImage> image = ElfImage::load(image_path(c.program));
    ASSERT_TRUE(image);
    const Elf64_Phdr* code = nullptr;
    for (const Elf64_Phdr& s : image->segments)
      if (s.p_type == PT_LOAD && (s.p_flags & PF_X)) code = &s;
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(disassemble(image->contents(*code), code->p_vaddr).count(c.instruction), 1);
  }
}

}  // namespace
