#include "defects/serial_console.hpp"

#include <cctype>
#include <cstdio>
#include <optional>
#include <string_view>

namespace sim {

namespace {

struct SerialLine {
  std::string program;  // empty: a kernel line
  std::string text;
};

SerialLine serial_split(const std::string& line) {
  const std::size_t close = line.find("] ");
  if (line.starts_with("[") && close != std::string::npos) return {line.substr(1, close - 1), line.substr(close + 2)};
  return {"", line};
}

// The pieces a program writes one line in: runs of digits and of the rest,
// then the line feed.
std::vector<std::string> serial_pieces(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= text.size(); ++i) {
    const bool edge = i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) != 0) !=
                                             (std::isdigit(static_cast<unsigned char>(text[i - 1])) != 0);
    if (i == text.size() || edge) {
      out.push_back(text.substr(start, i - start));
      start = i;
    }
  }
  out.push_back("\n");
  return out;
}

class SerialWriter {
 public:
  // A line of the kernel's own, whole.
  void kernel(std::string_view text) {
    if (!at_line_start_) out_ += "\r\n";
    out_ += stamp() + std::string(text) + "\r\n";
    at_line_start_ = true;
    writer_.clear();
  }

  // A program's piece: tagged where a line begins or the writer changes.
  void piece(const std::string& program, const std::string& piece) {
    if (at_line_start_) out_ += stamp();
    if (at_line_start_ || program != writer_) out_ += "\x1b[1;36m[" + program + "]\x1b[0m ";
    writer_ = program;
    if (piece == "\n") {
      out_ += "\r\n";
      at_line_start_ = true;
    } else {
      out_ += piece;
      at_line_start_ = false;
    }
  }

  std::string take() { return std::move(out_); }

 private:
  std::string stamp() {
    char text[32];
    const unsigned long tick = ticks_++;
    std::snprintf(text, sizeof text, "[%5lu.%06lu] ", 1 + tick / 200, (tick % 200) * 5000 + 113);
    return text;
  }

  std::string out_;
  std::string writer_;
  bool at_line_start_ = true;
  unsigned long ticks_ = 0;
};

}  // namespace

std::string serial_console(const std::vector<std::vector<std::string>>& boots) {
  SerialWriter writer;
  std::size_t woven = 0;
  for (std::size_t b = 0; b < boots.size(); ++b) {
    writer.kernel("velmora 0.9 booting (cpu0, 2 MiB)");
    writer.kernel("clocksource: tsc calibrated");
    std::vector<SerialLine> lines;
    for (const std::string& line : boots[b]) lines.push_back(serial_split(line));
    for (std::size_t n = 0; n < lines.size(); ++n) {
      if (n % 7 == 3) writer.kernel("virtio_blk vda: queue " + std::to_string(n) + " kicked");
      const SerialLine& line = lines[n];
      if (line.program.empty()) {
        writer.kernel(line.text);
        continue;
      }
      // A line its program's end cut off has no line feed on a serial port.
      constexpr std::string_view kCutMark = " (no line feed)";
      if (line.text.ends_with(kCutMark)) {
        std::vector<std::string> cut = serial_pieces(line.text.substr(0, line.text.size() - kCutMark.size()));
        cut.pop_back();
        for (const std::string& piece : cut) writer.piece(line.program, piece);
        continue;
      }
      const std::vector<std::string> first = serial_pieces(line.text);
      // Every other pair of neighbouring lines of two programs meets: the
      // first line's opening pieces, the second line whole, the first's rest.
      if (n + 1 < lines.size() && !lines[n + 1].program.empty() && lines[n + 1].program != line.program &&
          !lines[n + 1].text.ends_with(kCutMark) && woven++ % 2 == 0) {
        const std::size_t cut = first.size() > 2 ? first.size() / 2 : 1;
        for (std::size_t i = 0; i < cut; ++i) writer.piece(line.program, first[i]);
        for (const std::string& piece : serial_pieces(lines[n + 1].text)) writer.piece(lines[n + 1].program, piece);
        for (std::size_t i = cut; i < first.size(); ++i) writer.piece(line.program, first[i]);
        ++n;
        continue;
      }
      for (const std::string& piece : first) writer.piece(line.program, piece);
    }
    writer.kernel("reboot: Power down");
  }
  return writer.take();
}

}  // namespace sim
