#include "model/console.hpp"

namespace sim {

void SystemConsole::append(Process& process, std::span<const std::uint8_t> bytes) {
  u64 room = kMaxConsole - std::min<u64>(kMaxConsole, process.console.size());
  u64 kept = std::min<u64>(room, bytes.size());
  process.console.append(reinterpret_cast<const char*>(bytes.data()), kept);
  process.console_dropped += bytes.size() - kept;
  for (u64 i = 0; i < kept; ++i) {
    char c = char(bytes[i]);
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
}

void SystemConsole::emit(ConsoleLine line) {
  lines_.push_back(std::move(line));
  if (sink_) sink_(lines_.back());
}

std::string SystemConsole::merged() const {
  std::string text;
  for (const ConsoleLine& line : lines_) text += tagged(line) + "\n";
  return text;
}

std::string tagged(const ConsoleLine& line) {
  std::string text = "[" + line.program + "] " + line.text;
  if (!line.ended) text += " (no line feed)";
  return text;
}

}  // namespace sim
