// The console: each process's bytes, and the merged system console where
// every completed line is tagged with the program that wrote it. A program
// writes a line in pieces (text, number, "\n"); pieces of other programs in
// between do not split it, since lines are assembled per process.
//
// What is kept is bounded whatever the programs write: per process
// kMaxConsole bytes, each line at most kMaxLine bytes and then kCutMark (the
// rest of the line is counted, not kept); the merged console keeps at most
// kMaxMergedBytes of lines in all, the later ones go to the sink only.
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
  // Lines that went to the sink but not into lines() (over kMaxMergedBytes).
  u64 lines_not_kept() const { return lines_not_kept_; }

  // "[program] text" per line, each ending in "\n".
  std::string merged() const;

 private:
  void emit(ConsoleLine line);
  Sink sink_;
  std::vector<ConsoleLine> lines_;
  u64 merged_bytes_ = 0;
  u64 lines_not_kept_ = 0;
};

inline constexpr u64 kMaxMergedBytes = u64{16} << 20;

// The tagged form of one merged line, without "\n", as velmora-sim prints
// it, the program's name and the text both escaped.
//
// escaped() is the one rule for showing bytes a program or a file supplied,
// on a terminal and in every result file: control bytes (C0 with the line
// feed, DEL) shown escaped ("\r", "\t", "\x1b"; "\\" for a backslash), and
// so are bytes that are no well-formed UTF-8, C1 controls, the marks that
// reorder text ("\xc2\x9b") and U+FFFE/U+FFFF, so that no program can
// overwrite another's line, forge a line or drive the terminal. Its result
// is valid UTF-8 and can be decoded back to the exact bytes. The verdicts
// judge the bytes as written.
std::string tagged(const ConsoleLine& line);
std::string escaped(std::string_view bytes);

}  // namespace sim
