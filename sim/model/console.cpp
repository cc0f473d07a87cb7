#include "model/console.hpp"

namespace sim {

void SystemConsole::append(Process& process, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t byte : bytes) {
    const char c = char(byte);
    const bool cut = process.partial_line.size() > kMaxLine;  // holds the mark already
    if (c != '\n' && (cut || process.console.size() >= kMaxConsole)) {
      ++process.console_dropped;
      continue;
    }
    if (c != '\n' && process.partial_line.size() == kMaxLine) {
      // The line is full: the mark stands for the rest, kept while room lasts.
      u64 room = kMaxConsole - process.console.size();
      process.console.append(kCutMark.substr(0, room));
      process.partial_line.append(kCutMark);
      ++process.console_dropped;
      continue;
    }
    if (process.console.size() >= kMaxConsole) {  // a line feed with no room left
      ++process.console_dropped;
      continue;
    }
    process.console.push_back(c);
    if (c == '\n') {
      emit({process.pid, process.name, std::move(process.partial_line), true});
      process.partial_line.clear();
    } else {
      process.partial_line.push_back(c);
    }
  }
}

void SystemConsole::close(Process& process) {
  if (process.partial_line.empty()) return;
  emit({process.pid, process.name, std::move(process.partial_line), false});
  process.partial_line.clear();
  process.partial_line.shrink_to_fit();
}

void SystemConsole::emit(ConsoleLine line) {
  if (sink_) sink_(line);
  u64 size = line.text.size() + line.program.size() + sizeof(ConsoleLine);
  if (merged_bytes_ + size > kMaxMergedBytes) {
    ++lines_not_kept_;
    return;
  }
  merged_bytes_ += size;
  lines_.push_back(std::move(line));
}

std::string SystemConsole::merged() const {
  std::string text;
  for (const ConsoleLine& line : lines_) text += tagged(line) + "\n";
  return text;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of bytes (at
// least two bytes), and its code point; 0 when there is none.
std::size_t utf8_sequence(std::string_view bytes, char32_t& point) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  std::size_t length = byte(0) >= 0xF0 ? 4 : byte(0) >= 0xE0 ? 3 : byte(0) >= 0xC0 ? 2 : 0;
  if (length == 0 || byte(0) > 0xF4 || bytes.size() < length) return 0;
  point = byte(0) & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    point = (point << 6) | (byte(i) & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return length;
}

// Characters a terminal obeys rather than shows: the C1 controls (an 8-bit
// CSI starts an escape sequence) and the marks that reorder what follows
// them on screen. U+FFFE and U+FFFF are shown escaped too: XML 1.0 cannot
// hold them, and the same text goes into JUnit results.
bool drives_terminal(char32_t point) {
  return (point >= 0x80 && point <= 0x9F) || (point >= 0x202A && point <= 0x202E) ||
         (point >= 0x2066 && point <= 0x2069) || point == 0x2028 || point == 0x2029 || point == 0x200E ||
         point == 0x200F || point == 0x061C || point == 0xFFFE || point == 0xFFFF;
}

}  // namespace

std::string escaped(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size());
  auto hex = [&](std::uint8_t byte) {
    text += "\\x";
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  };
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    char c = bytes[at];
    auto byte = static_cast<std::uint8_t>(c);
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\t') {
      text += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      hex(byte);
    } else if (byte >= 0x80) {
      // Well-formed UTF-8 passes whole; any other byte, and a character
      // that drives the terminal, shows as hex.
      char32_t point = 0;
      std::size_t length = utf8_sequence(bytes.substr(at), point);
      if (length == 0 || drives_terminal(point)) {
        for (std::size_t i = 0; i < std::max<std::size_t>(length, 1); ++i) hex(static_cast<std::uint8_t>(bytes[at + i]));
      } else {
        text.append(bytes.substr(at, length));
      }
      at += std::max<std::size_t>(length, 1) - 1;
    } else {
      text += c;
    }
  }
  return text;
}

std::string tagged(const ConsoleLine& line) {
  std::string text = "[" + escaped(line.program) + "] " + escaped(line.text);
  if (!line.ended) text += " (no line feed)";
  return text;
}

}  // namespace sim
