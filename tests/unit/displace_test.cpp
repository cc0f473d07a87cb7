// Displacing an ordinary instruction whose bytes hide an SGDT or SIDT: the
// patch and the copy hold none at any offset, the copy's constants say
// where control goes, and what cannot be displaced is refused with why.
#include <gtest/gtest.h>

#include <cstring>

#include "ptrace/displace.hpp"

namespace {

using sim::CodePatch;
using sim::DisplacedPages;

constexpr std::uint64_t kAt = 0x201000;
constexpr std::uint64_t kPages = 0x203000;

bool hides_any(const std::vector<std::uint8_t>& bytes) {
  for (std::size_t at = 0; at < bytes.size(); ++at)
    if (sim::hides_descriptor_read(bytes.data(), bytes.size(), at)) return true;
  return false;
}

std::uint64_t constant(const DisplacedPages& pages, std::size_t index) {
  std::uint64_t value = 0;
  std::memcpy(&value, pages.data.data() + 8 * index, 8);
  return value;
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
      // mov ecx, 0x0f000000 then add [rax], eax: the opcode straddles the two.
      {"mov ending in 0f before an add", {0xB9, 0x00, 0x00, 0x00, 0x0F, 0x01, 0x00}, {kAt + 5}},
  };
  for (const Displaced& c : cases) {
    SCOPED_TRACE(c.what);
    DisplacedPages pages{kPages, {}, {}};
    std::string why;
    std::optional<CodePatch> patch = sim::displace(kAt, c.instruction, pages, why);
    ASSERT_TRUE(patch) << why;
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
      // movabs rcx, 0xc300010f: any copy holds the opcode again.
      {{0x48, 0xB9, 0x0F, 0x01, 0x00, 0xC3, 0x00, 0x00, 0x00, 0x00}, "its copy would hide one again"},
      // lea rcx, [rip + 0x10f]
      {{0x48, 0x8D, 0x0D, 0x0F, 0x01, 0x00, 0x00}, "its operand is relative to rip"},
      // add eax, 15 before add [rax], eax
      {{0x83, 0xC0, 0x0F, 0x01, 0x00}, "it is shorter than a jump"},
      // call [rip + 0x10f]
      {{0xFF, 0x15, 0x0F, 0x01, 0x00, 0x00}, "it transfers control"},
  };
  for (const auto& [instruction, reason] : cases) {
    DisplacedPages pages{kPages, {}, {}};
    std::string why;
    EXPECT_FALSE(sim::displace(kAt, instruction, pages, why));
    EXPECT_EQ(why, reason);
    EXPECT_TRUE(pages.code.empty());
  }
}

TEST(Displace, ManyShareThePagesInTurn) {
  DisplacedPages pages{kPages, {}, {}};
  std::string why;
  for (std::uint64_t i = 0; i < 50; ++i)
    ASSERT_TRUE(sim::displace(kAt + 0x20 * i, {0xE8, 0x0F, 0x01, 0x00, 0x00}, pages, why)) << why;
  EXPECT_FALSE(hides_any(pages.code));
  EXPECT_EQ(constant(pages, 98), kAt + 0x20 * 49 + 5);
}

}  // namespace
