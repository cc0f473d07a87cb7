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

std::string escaped(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<std::uint8_t>(c);
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\t') {
      text += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 15];
    } else {
      text += c;
    }
  }
  return text;
}

std::string tagged(const ConsoleLine& line) {
  std::string text = "[" + line.program + "] " + escaped(line.text);
  if (!line.ended) text += " (no line feed)";
  return text;
}

}  // namespace sim
