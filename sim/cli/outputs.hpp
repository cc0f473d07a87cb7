// Where a command that runs programs prints: its report for people and the
// result files for CI.
//
// Standard output carries one of: the report (the default); TAP (--tap),
// with "TAP version 13" first and every line of the report as a "# "
// comment; JSON or JUnit (--json -, --junit -), with the report on standard
// error. Two asking for it is a usage error. Result files are opened (and
// emptied) before anything runs, so a path that cannot be written is a
// usage error rather than a boot whose results are lost.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "system/report.hpp"

namespace sim::cli {

struct CommonFlags;

// A result file opened for writing: a path, or "-" for standard output.
class ResultFile {
 public:
  // Throws UsageError when it cannot be opened for writing; `option` names
  // it in the message ("--junit").
  ResultFile(const std::string& option, const std::string& path);
  ~ResultFile();
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  bool is_stdout() const { return path_ == "-"; }
  // Writes all of text; throws std::runtime_error when the host refuses.
  void write(const std::string& text);

 private:
  std::string option_;
  std::string path_;
  int fd_ = -1;
};

// Prefixes every line written through it with "# " (TAP comments).
class CommentLines : public std::streambuf {
 public:
  explicit CommentLines(std::ostream& out) : out_(out) {}

 protected:
  int overflow(int c) override;
  int sync() override;

 private:
  std::ostream& out_;
  bool line_start_ = true;
};

class Outputs {
 public:
  // Opens the result files; throws UsageError for one that cannot be
  // written, or when two results ask for standard output.
  explicit Outputs(const CommonFlags& flags);

  // Right before the run: TAP's version line.
  void begin();
  // The report for people (the live console, tables, summary).
  std::ostream& report() { return *report_; }
  ReportStyle style() const { return style_; }
  bool tap() const { return tap_; }
  // TAP's test lines and plan, and the result files.
  void finish(const std::string& suite, const std::vector<ProgramCase>& cases, double wall_seconds);

 private:
  bool tap_ = false;
  std::optional<ResultFile> junit_;
  std::optional<ResultFile> json_;
  std::unique_ptr<CommentLines> comments_;
  std::unique_ptr<std::ostream> comment_stream_;
  std::ostream* report_ = nullptr;
  ReportStyle style_;
};

}  // namespace sim::cli
