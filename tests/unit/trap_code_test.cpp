// The trap backend's handler code is mapped executable into every program,
// which can jump to any byte of it: as mapped (the code, then zeros to the
// page's end) it must hold no prevented opcode at any offset.
#include <gtest/gtest.h>

#include "platform/displace.hpp"
#include "trap/handler.hpp"

namespace {

TEST(TrapCode, NoPreventedOpcodeAtAnyOffset) {
  std::span<const std::uint8_t> code = sim::trap::handler_code();
  ASSERT_LE(code.size(), 4096u);
  std::vector<std::uint8_t> page(code.begin(), code.end());
  page.resize(4096, 0);
  for (std::size_t at = 0; at < page.size(); ++at)
    EXPECT_EQ(sim::prevented_opcode(page.data(), page.size(), at), nullptr) << "at offset " << at;
}

}  // namespace
