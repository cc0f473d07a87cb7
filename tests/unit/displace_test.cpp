// Displacing an ordinary instruction whose bytes hide a prevented opcode:
// the patch and the copy hold none at any offset, the copy's constants say
// where control goes and what an immediate was, and what cannot be
// displaced is refused with why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "platform/displace.hpp"

namespace {

using sim::CodePatch;
using sim::DisplacedPages;

constexpr std::uint64_t kAt = 0x201000;
constexpr std::uint64_t kPages = 0x203000;

bool hides_any(const std::vector<std::uint8_t>& bytes) {
  for (std::size_t at = 0; at < bytes.size(); ++at)
    if (sim::prevented_opcode(bytes.data(), bytes.size(), at)) return true;
  return false;
}

std::uint64_t constant(const DisplacedPages& pages, std::size_t index) {
  std::uint64_t value = 0;
  std::memcpy(&value, pages.data.data() + 8 * index, 8);
  return value;
}

// The offset into the copies' page where the patch's jump lands.
std::size_t copy_offset(const CodePatch& patch) {
  std::int32_t jump = 0;
  std::memcpy(&jump, patch.bytes.data() + 1, 4);
  return std::size_t(kAt + 5 + std::uint64_t(std::int64_t(jump)) - kPages);
}

std::vector<std::uint8_t> code_bytes(const DisplacedPages& pages, std::size_t from, std::size_t size) {
  from = std::min(from, pages.code.size());
  size = std::min(size, pages.code.size() - from);
  return {pages.code.begin() + std::ptrdiff_t(from), pages.code.begin() + std::ptrdiff_t(from + size)};
}

// Where the rip-relative disp32 at `at` in the copies, ending its
// instruction, reaches.
std::uint64_t reaches(const DisplacedPages& pages, std::size_t at) {
  std::int32_t offset = 0;
  if (at + 4 <= pages.code.size()) std::memcpy(&offset, pages.code.data() + at, 4);
  return kPages + at + 4 + std::uint64_t(std::int64_t(offset));
}

// Displaces one instruction on fresh pages; a refusal fails the test.
std::optional<CodePatch> displace_alone(const std::vector<std::uint8_t>& instruction, DisplacedPages& pages) {
  pages = DisplacedPages{kPages, {}, {}, {}};
  std::string why;
  std::optional<CodePatch> patch = sim::displace(kAt, instruction, {}, pages, why);
  if (!patch) ADD_FAILURE() << "refused: " << why;
  return patch;
}

struct Displaced {
  const char* what;
  std::vector<std::uint8_t> instruction;
  std::vector<std::uint64_t> constants;  // return or fall-through address, target
};

TEST(Displace, HiddenOpcodeGoneAndControlKept) {
  const Displaced cases[] = {
      {"call 0x10f ahead", {0xE8, 0x0F, 0x01, 0x00, 0x00}, {kAt + 5, kAt + 5 + 0x10F}},
      {"jmp 0x10f ahead", {0xE9, 0x0F, 0x01, 0x00, 0x00}, {kAt + 5 + 0x10F}},
      {"jne 0x10f ahead", {0x0F, 0x85, 0x0F, 0x01, 0x00, 0x00}, {kAt + 6, kAt + 6 + 0x10F}},
      // mov ecx, 0x0f000000 then add [rax], eax: the opcode straddles the two
      // (the immediate, then where to go back to).
      {"mov ending in 0f before an add", {0xB9, 0x00, 0x00, 0x00, 0x0F, 0x01, 0x00}, {0x0F000000, kAt + 5}},
  };
  for (const Displaced& c : cases) {
    SCOPED_TRACE(c.what);
    DisplacedPages pages;
    std::optional<CodePatch> patch = displace_alone(c.instruction, pages);
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->address, kAt);
    ASSERT_GE(patch->bytes.size(), 5u);
    EXPECT_EQ(patch->bytes[0], 0xE9);
    std::int32_t jump = 0;
    std::memcpy(&jump, patch->bytes.data() + 1, 4);
    EXPECT_GE(kAt + 5 + std::uint64_t(std::int64_t(jump)), kPages);
    EXPECT_LT(kAt + 5 + std::uint64_t(std::int64_t(jump)), kPages + pages.code.size());
    std::vector<std::uint8_t> after = patch->bytes;
    after.insert(after.end(), c.instruction.begin() + std::ptrdiff_t(patch->bytes.size()), c.instruction.end());
    EXPECT_FALSE(hides_any(after));
    EXPECT_FALSE(hides_any(pages.code));
    ASSERT_EQ(pages.data.size(), 8 * c.constants.size());
    for (std::size_t i = 0; i < c.constants.size(); ++i) EXPECT_EQ(constant(pages, i), c.constants[i]);
  }
}

TEST(Displace, RefusedWithWhy) {
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      // mul dword [rbx + 0x10f] (rax and rdx implied, so no register is
      // borrowed): any copy holds the SGDT again.
      {{0xF7, 0xA3, 0x0F, 0x01, 0x00, 0x00}, "its copy would hide one again"},
      // imul eax, eax, 0x20010f (a form not re-encoded): SMSW [rax] in the copy
      // as in the image.
      {{0x69, 0xC0, 0x0F, 0x01, 0x20, 0x00}, "its copy would hide one again"},
      // cmp dword [rip + 0x100], 0x10f: the immediate beside the operand
      // relative to rip is copied as it is, SGDT and all.
      {{0x81, 0x3D, 0x00, 0x01, 0x00, 0x00, 0x0F, 0x01, 0x00, 0x00}, "its copy would hide one again"},
      // add eax, 15 before add [rax], eax
      {{0x83, 0xC0, 0x0F, 0x01, 0x00}, "it is shorter than a jump"},
      // call [rip + 0x10f]
      {{0xFF, 0x15, 0x0F, 0x01, 0x00, 0x00}, "it transfers control"},
  };
  for (const auto& [instruction, reason] : cases) {
    DisplacedPages pages{kPages, {}, {}, {}};
    std::string why;
    EXPECT_FALSE(sim::displace(kAt, instruction, {}, pages, why));
    EXPECT_EQ(why, reason);
    EXPECT_TRUE(pages.data.empty());
  }
}

// An instruction relative to rip is copied with its disp32 moved: from the
// copy it reaches the address it reached from its own place, and the
// opcode its disp32 hid is gone.
TEST(Displace, RelativeToRipReachesTheSameAddress) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> instruction;
    std::size_t disp_at;
  };
  const Case cases[] = {
      {"lea rcx, [rip + 0x10f]", {0x48, 0x8D, 0x0D, 0x0F, 0x01, 0x00, 0x00}, 3},
      {"mov eax, [rip + 0xf23]", {0x8B, 0x05, 0x23, 0x0F, 0x00, 0x00}, 2},
      {"cmp dword [rip + 0xf00], 5", {0x83, 0x3D, 0x00, 0x0F, 0x00, 0x00, 0x05}, 2},
      {"movzx eax, byte [rip + 0x10f10]", {0x0F, 0xB6, 0x05, 0x10, 0x0F, 0x01, 0x00}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DisplacedPages pages;
    std::optional<CodePatch> patch = displace_alone(c.instruction, pages);
    ASSERT_TRUE(patch);
    const std::size_t size = c.instruction.size();
    const std::size_t at = copy_offset(*patch);
    std::vector<std::uint8_t> copy = code_bytes(pages, at, size);
    std::int32_t original = 0, moved = 0;
    std::memcpy(&original, c.instruction.data() + c.disp_at, 4);
    std::memcpy(&moved, copy.data() + c.disp_at, 4);
    EXPECT_EQ(kPages + at + size + std::uint64_t(std::int64_t(moved)), kAt + size + std::uint64_t(std::int64_t(original)));
    std::copy(c.instruction.begin() + std::ptrdiff_t(c.disp_at), c.instruction.begin() + std::ptrdiff_t(c.disp_at + 4),
              copy.begin() + std::ptrdiff_t(c.disp_at));
    EXPECT_EQ(copy, c.instruction) << "the copy differs elsewhere than in its disp32";
    EXPECT_EQ(patch->standing_in, kPages + at);
    EXPECT_FALSE(hides_any(patch->bytes));
    EXPECT_FALSE(hides_any(pages.code));
  }
}

// An immediate that hides the opcode is read from a constant instead: the
// copy starts with the re-encoded instruction, whose rip-relative operand
// reaches that constant, and jumps back after it.
TEST(Displace, ImmediateReadFromAConstant) {
  struct Row {
    const char* what;
    std::vector<std::uint8_t> instruction, head;
    std::uint64_t constant;
  };
  const Row rows[] = {
      {"mov esi, 15 (SLDT)", {0xBE, 0x0F, 0x00, 0x00, 0x00}, {0x8B, 0x35}, 15},
      {"mov r9d, 0xc8000f (STR)", {0x41, 0xB9, 0x0F, 0x00, 0xC8, 0x00}, {0x44, 0x8B, 0x0D}, 0xC8000F},
      {"movabs rcx, 0xc300010f (SGDT)", {0x48, 0xB9, 0x0F, 0x01, 0x00, 0xC3, 0, 0, 0, 0}, {0x48, 0x8B, 0x0D},
       0xC300010F},
      {"mov rax, -0x7ffffff1 (c7, sign-extended)", {0x48, 0xC7, 0xC0, 0x0F, 0x00, 0x00, 0x80}, {0x48, 0x8B, 0x05},
       0xFFFFFFFF8000000F},
      {"add esi, 0x10f", {0x81, 0xC6, 0x0F, 0x01, 0x00, 0x00}, {0x03, 0x35}, 0x10F},
      {"sub r10, 0x20010f", {0x49, 0x81, 0xEA, 0x0F, 0x01, 0x20, 0x00}, {0x4C, 0x2B, 0x15}, 0x20010F},
      {"cmp rax, 15", {0x48, 0x3D, 0x0F, 0x00, 0x00, 0x00}, {0x48, 0x3B, 0x05}, 15},
      {"test edi, 0x20010f (SMSW)", {0xF7, 0xC7, 0x0F, 0x01, 0x20, 0x00}, {0x85, 0x3D}, 0x20010F},
      {"test eax, 0xc8000f", {0xA9, 0x0F, 0x00, 0xC8, 0x00}, {0x85, 0x05}, 0xC8000F},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DisplacedPages pages;
    std::optional<CodePatch> patch = displace_alone(row.instruction, pages);
    ASSERT_TRUE(patch);
    EXPECT_FALSE(hides_any(patch->bytes));
    EXPECT_FALSE(hides_any(pages.code));
    ASSERT_EQ(pages.data.size(), 16u);
    EXPECT_EQ(constant(pages, 0), row.constant);
    EXPECT_EQ(constant(pages, 1), kAt + row.instruction.size());  // the jump back
    const std::size_t copy = copy_offset(*patch);
    EXPECT_EQ(code_bytes(pages, copy, row.head.size()), row.head);
    EXPECT_EQ(reaches(pages, copy + row.head.size()), kPages + sim::kDisplacedDataOffset);
  }
}

// Through a register the address does not use, saved to the scratch page
// first and restored last. An immediate stored or combined into memory is
// loaded into it from a constant; a displacement that hides the opcode
// becomes a lea into it with the displacement lowered, and the instruction
// uses it plus the difference.
TEST(Displace, ThroughABorrowedRegister) {
  struct Row {
    const char* what;
    std::vector<std::uint8_t> instruction;
    std::optional<std::uint64_t> constant;  // what the register is loaded with, or
    std::vector<std::uint8_t> lea;           // how it is set
    std::vector<std::uint8_t> head;
    std::uint8_t scratch;
  };
  const Row rows[] = {
      {"movq $0xf, 72(%rdi)", {0x48, 0xC7, 0x47, 0x48, 0x0F, 0, 0, 0}, 0xF, {}, {0x48, 0x89, 0x47, 0x48}, 0},
      {"addl $0x10f, 88(%rdi)", {0x81, 0x47, 0x58, 0x0F, 0x01, 0, 0}, 0x10F, {}, {0x01, 0x47, 0x58}, 0},
      {"cmpl $0x10f, 4(%rax)", {0x81, 0x78, 0x04, 0x0F, 0x01, 0, 0}, 0x10F, {}, {0x39, 0x48, 0x04}, 1},
      {"movb $0xf, 0(%rax,%rcx)", {0xC6, 0x84, 0x08, 0, 0, 0, 0, 0x0F}, 0xF, {}, {0x88, 0x94, 0x08, 0, 0, 0, 0}, 2},
      {"subq $-1, 0x100(%r9,%r8,8)", {0x4B, 0x83, 0xAC, 0xC1, 0, 0x01, 0, 0, 0xFF}, ~std::uint64_t{0}, {},
       {0x4B, 0x29, 0x84, 0xC1, 0, 0x01, 0, 0}, 0},
      {"testb $0xf, 0(%rbx)", {0xF6, 0x83, 0, 0, 0, 0, 0x0F}, 0xF, {}, {0x84, 0x83, 0, 0, 0, 0}, 0},
      {"lea 0xfc6(%rsp), %rdx", {0x48, 0x8D, 0x94, 0x24, 0xC6, 0x0F, 0, 0}, std::nullopt,
       {0x48, 0x8D, 0x84, 0x24, 0xC6, 0xFF, 0xFF, 0xFF}, {0x48, 0x8D, 0x90, 0x00, 0x10, 0, 0}, 0},
      {"mov %eax, 0xf00(%rbp): eax is taken", {0x89, 0x85, 0x00, 0x0F, 0, 0}, std::nullopt,
       {0x48, 0x8D, 0x8D, 0x00, 0xFF, 0xFF, 0xFF}, {0x89, 0x81, 0x00, 0x10, 0, 0}, 1},
      {"movzbl 0xf01(%rax,%rcx), %edx: three are taken", {0x0F, 0xB6, 0x94, 0x08, 0x01, 0x0F, 0, 0}, std::nullopt,
       {0x48, 0x8D, 0x9C, 0x08, 0x01, 0xFF, 0xFF, 0xFF}, {0x0F, 0xB6, 0x93, 0x00, 0x10, 0, 0}, 3},
      {"movq $1, 0xff8(%r12): the immediate kept", {0x49, 0xC7, 0x84, 0x24, 0xF8, 0x0F, 0, 0, 0x01, 0, 0, 0},
       std::nullopt, {0x49, 0x8D, 0x84, 0x24, 0xF8, 0xFF, 0xFF, 0xFF},
       {0x48, 0xC7, 0x80, 0x00, 0x10, 0, 0, 0x01, 0, 0, 0}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DisplacedPages pages;
    std::optional<CodePatch> patch = displace_alone(row.instruction, pages);
    ASSERT_TRUE(patch);
    EXPECT_FALSE(hides_any(pages.code));
    const std::uint8_t modrm = std::uint8_t(row.scratch << 3 | 5);
    const std::size_t copy = copy_offset(*patch), set_size = row.constant ? 7 : row.lea.size();
    const std::size_t restore = copy + 7 + set_size + row.head.size();
    const std::uint64_t save = kPages + sim::kDisplacedScratchOffset;
    EXPECT_EQ(code_bytes(pages, copy, 3), (std::vector<std::uint8_t>{0x48, 0x89, modrm}));
    EXPECT_EQ(reaches(pages, copy + 3), save);
    if (row.constant) {
      EXPECT_EQ(code_bytes(pages, copy + 7, 3), (std::vector<std::uint8_t>{0x48, 0x8B, modrm}));
      EXPECT_EQ(reaches(pages, copy + 10), kPages + sim::kDisplacedDataOffset);
      ASSERT_EQ(pages.data.size(), 16u);
      EXPECT_EQ(constant(pages, 0), *row.constant);
    } else {
      EXPECT_EQ(code_bytes(pages, copy + 7, set_size), row.lea);
      ASSERT_EQ(pages.data.size(), 8u);
    }
    EXPECT_EQ(constant(pages, pages.data.size() / 8 - 1), kAt + row.instruction.size());  // the jump back
    EXPECT_EQ(code_bytes(pages, copy + 7 + set_size, row.head.size()), row.head);
    EXPECT_EQ(code_bytes(pages, restore, 3), (std::vector<std::uint8_t>{0x48, 0x8B, modrm}));
    EXPECT_EQ(reaches(pages, restore + 3), save);
  }
}

// Where the hidden opcode was, the patch holds int3 when the jump allows:
// after the jump, or as the jump distance's low byte (the copy placed to
// give it, ds prefixes in front to bring it there). A jump into it then
// faults as the processor would.
TEST(Displace, HiddenEntryBecomesInt3) {
  const std::tuple<const char*, std::vector<std::uint8_t>, std::size_t, std::size_t> rows[] = {
      // what, instruction, entry, prefixes
      {"mov $15, %esi", {0xBE, 0x0F, 0x00, 0x00, 0x00}, 1, 0},
      {"call 0x10f ahead", {0xE8, 0x0F, 0x01, 0x00, 0x00}, 1, 0},
      {"mov $0xc8000f, %r9d", {0x41, 0xB9, 0x0F, 0x00, 0xC8, 0x00}, 2, 1},
      {"movq $0xf, 72(%rdi)", {0x48, 0xC7, 0x47, 0x48, 0x0F, 0, 0, 0}, 4, 3},
      {"lea 0xfc6(%rsp), %rdx", {0x48, 0x8D, 0x94, 0x24, 0xC6, 0x0F, 0, 0}, 5, 0},
  };
  for (const auto& [what, instruction, entry, prefixes] : rows) {
    SCOPED_TRACE(what);
    DisplacedPages pages{kPages, {}, {}, {}};
    pages.code.assign(4096, 0xCC);  // one copy already there, taking the page's start
    pages.used.assign(4096, false);
    std::fill(pages.used.begin(), pages.used.begin() + 300, true);
    std::string why;
    std::optional<CodePatch> patch = sim::displace(kAt, instruction, {entry}, pages, why);
    ASSERT_TRUE(patch) << why;
    ASSERT_EQ(patch->bytes.size(), instruction.size());
    EXPECT_EQ(patch->bytes[entry], 0xCC);
    EXPECT_EQ(std::vector<std::uint8_t>(patch->bytes.begin(), patch->bytes.begin() + std::ptrdiff_t(prefixes)),
              std::vector<std::uint8_t>(prefixes, 0x3E));
    EXPECT_EQ(patch->bytes[prefixes], 0xE9);
    std::int32_t jump = 0;
    std::memcpy(&jump, patch->bytes.data() + prefixes + 1, 4);
    EXPECT_EQ(kAt + prefixes + 5 + std::uint64_t(std::int64_t(jump)), patch->copy_at);
    EXPECT_GE(patch->copy_at, kPages + 300);
    EXPECT_FALSE(hides_any(patch->bytes));
    EXPECT_FALSE(hides_any(pages.code));
  }
}

// When no free place gives the jump distance's low byte int3, the
// instruction is refused rather than patched with its hidden opcode open;
// the same page takes it when no opcode hides before the jump's end.
TEST(Displace, NoPlaceForTheLowByteRefuses) {
  const std::vector<std::uint8_t> mov = {0xBE, 0x0F, 0x00, 0x00, 0x00};  // mov $15, %esi
  // The low byte is int3 for copies at 0xd1 + 256 k: only 0 to 0xc0 is free.
  auto crowded = [] {
    DisplacedPages pages{kPages, {}, {}, {}};
    pages.code.assign(4096, 0xCC);
    pages.used.assign(4096, true);
    std::fill(pages.used.begin(), pages.used.begin() + 0xC0, false);
    return pages;
  };
  DisplacedPages pages = crowded();
  std::string why;
  EXPECT_FALSE(sim::displace(kAt, mov, {1}, pages, why));
  EXPECT_EQ(why, "too many instructions hide one");
  pages = crowded();
  std::optional<CodePatch> patch = sim::displace(kAt, mov, {}, pages, why);
  ASSERT_TRUE(patch) << why;
  EXPECT_LT(patch->copy_at, kPages + 0xC0);
}

TEST(Displace, ManyShareThePagesInTurn) {
  DisplacedPages pages{kPages, {}, {}, {}};
  std::string why;
  for (std::uint64_t i = 0; i < 50; ++i)
    ASSERT_TRUE(sim::displace(kAt + 0x20 * i, {0xE8, 0x0F, 0x01, 0x00, 0x00}, {}, pages, why)) << why;
  EXPECT_FALSE(hides_any(pages.code));
  EXPECT_EQ(constant(pages, 98), kAt + 0x20 * 49 + 5);
}

}  // namespace
