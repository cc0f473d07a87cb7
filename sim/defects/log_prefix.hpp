// How a log names the program behind a line. A kernel that shares one
// console among programs marks their lines in one of a few common forms:
//
//   [mirror] MIRROR-READY              (ours; also "[mirror:3]", "[3:mirror]")
//   pid 3 (mirror): MIRROR-READY       (also "mirror (pid 3): ", "mirror(3): ")
//   mirror: MIRROR-READY               (also "mirror[3]: ", "user/mirror: ")
//
// each after the line's decorations (log_text.hpp), or not at all. A log is
// read in the one form most of its lines use, and only a name of a program
// the log may hold counts: a kernel's own "mirror: restarted" in a log of
// the first form stays a kernel line, and so does "flutter: Restart 2" in
// a log of the third, whose program lines begin with a marker's capital or
// digit. Two forms used by as many lines are ambiguous; --prefix settles
// them. A log with no form at all is read line by line against every
// program's expected lines (demux.hpp).
//
// Within a line, a tag of the log's form (or a kernel timestamp) begins a
// run of another writer: where a program's piece met another's on the
// console.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "defects/expected_lines.hpp"
#include "defects/log_text.hpp"

namespace re2 {
class RE2;
class Set;
}

namespace sim {

enum class PrefixForm { bracket, pid, colon, custom, none };

// A stretch of a line one writer wrote, as far as the log tells.
struct Run {
  static constexpr int kUntagged = -1;  // any program's, or the kernel's
  static constexpr int kKernel = -2;    // after a kernel timestamp within a line
  int writer = kUntagged;               // a known program's index, or one of the above
  std::string text;
  bool opens_line = true;  // the start of its line
  bool ends_line = true;   // the line's line feed follows it
  std::size_t line = 0;    // the log line's number
  // Untagged, after a weak tag ("wire-scout: .0.2.15"): the rest of that
  // program's open line, or else a kernel line.
  int hint = kUntagged;
};

class LineSplitter {
 public:
  // `custom`: a regular expression matching a whole program line, group 1
  // the program, group 2 the text; empty: choose among the common forms.
  // Throws std::invalid_argument for a pattern that is no regular
  // expression with two groups.
  LineSplitter(const std::vector<LogLine>& lines, KnownPrograms& programs, std::string_view custom);
  ~LineSplitter();

  PrefixForm form() const { return form_; }
  // Non-empty when two forms are used by as many lines: what they are.
  const std::string& ambiguity() const { return ambiguity_; }
  // The form as a reader would write it: "[program] text".
  std::string describe() const;

  std::vector<Run> runs(const LogLine& line) const;

 private:
  KnownPrograms& programs_;
  PrefixForm form_ = PrefixForm::none;
  std::string ambiguity_;
  std::unique_ptr<re2::RE2> custom_;
  std::unique_ptr<re2::RE2> kernel_time_;
};

// Whether a text reads as a program's marker line rather than a kernel's
// message: it begins with a capital letter or a digit.
bool marker_like(std::string_view text);

}  // namespace sim
