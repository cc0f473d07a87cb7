// A console log's lines as a terminal would show them: ANSI escape
// sequences (colour, cursor movement, window titles), carriage returns and
// NUL padding removed, and each line's leading decorations (a kernel
// timestamp "[    0.123456] ", a log level "<6>", a printk caller "[ T1] ",
// a date or clock time) set apart from its text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct LogLine {
  std::size_t number = 0;          // from 1, in the log
  std::string shown;               // the cleaned line, decorations included
  std::string text;                // without its leading decorations
  std::optional<double> seconds;   // the time its decoration gives, in seconds
  bool complete = true;            // false: the log's last line, cut before its line feed
};

std::vector<LogLine> log_lines(std::string_view log);

// The text with ANSI escape sequences, CR and NUL bytes removed.
std::string without_escapes(std::string_view text);

// A log's text as diagnose shows it: cut at the console's line limit,
// control bytes escaped, so that no log drives the terminal.
std::string shown_text(std::string_view text);

// The length of the decorations at the start of the text (0: none), and the
// time the first of them gives.
std::size_t decoration_length(std::string_view text, std::optional<double>* seconds = nullptr);

}  // namespace sim
