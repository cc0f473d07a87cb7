// The sheets as the build found them (user/<program>/sheet.json), their
// text compiled in.
#pragma once

#include <span>
#include <string_view>

namespace sim {

struct EmbeddedSheet {
  std::string_view program;
  std::string_view text;
};

std::span<const EmbeddedSheet> embedded_sheets();

}  // namespace sim
