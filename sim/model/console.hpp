// The console: each process's bytes, and the merged system console where
// every completed line is tagged with the program that wrote it. A program
// writes a line in pieces (text, number, "\n"); pieces of other programs in
// between do not split it, since lines are assembled per process.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "model/process.hpp"

namespace sim {

struct ConsoleLine {
  u64 pid = 0;
  std::string program;
  std::string text;  // without its "\n"
  bool ended = true;  // false: the program ended in the middle of this line
};

class SystemConsole {
 public:
  using Sink = std::function<void(const ConsoleLine&)>;

  // Called once per merged line as it completes (live output).
  void set_sink(Sink sink) { sink_ = std::move(sink); }

  void append(Process& process, std::span<const std::uint8_t> bytes);
  // The process ended: a line it left unfinished joins the merged console.
  void close(Process& process);

  const std::vector<ConsoleLine>& lines() const { return lines_; }

  // "[program] text" per line, each ending in "\n".
  std::string merged() const;

 private:
  void emit(ConsoleLine line);
  Sink sink_;
  std::vector<ConsoleLine> lines_;
};

// The tagged form of one merged line, without "\n".
std::string tagged(const ConsoleLine& line);

}  // namespace sim
