// The guard keeps the last image's result for an image equal in every byte
// it reads (a program may spawn one large image again and again): an image
// that differs in one byte of its code is guarded afresh, and a refusal
// names the path of the image at hand.
#include <gtest/gtest.h>

#include <string>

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
