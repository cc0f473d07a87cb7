/*
 * Formats values for messages: hex writes a number in lower-case hex with a 0x prefix, and quoted
 * turns bytes into a C-style literal, escaping anything that is not printable ASCII.
 */
#include "model/text.hpp"

#include <algorithm>
#include <cstdio>

namespace sim {

std::string hex(u64 value) {
  // 24 bytes is enough for "0x", 16 hex digits and the terminating NUL.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string quoted(std::span<const std::uint8_t> bytes, std::size_t limit) {
  std::string text = "\"";
  // With 70 bytes and a limit of 64, the first 64 bytes are escaped and "..." is appended after
  // the closing quote.
  std::size_t shown = std::min(bytes.size(), limit);
  for (std::size_t i = 0; i < shown; ++i) {
    std::uint8_t b = bytes[i];
    if (b == '\n') text += "\\n";
    else if (b == '\r') text += "\\r";
    else if (b == '\t') text += "\\t";
    else if (b == '"' || b == '\\') text += std::string("\\") + char(b);
    else if (b >= 0x20 && b < 0x7f) text += char(b);
    else {
      // Each escape is four characters plus NUL, so 8 bytes is enough.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", b);
      text += escape;
    }
  }
  text += "\"";
  if (bytes.size() > limit) text += "...";
  return text;
}

}  // namespace sim
