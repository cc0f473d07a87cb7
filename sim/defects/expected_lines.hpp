// What each program a console log may name is expected to print, as
// diagnose reads it from a manifest: its lines in order, each a pattern
// matched against the whole line, and where the program stands in them.
//
// A program's expected lines may repeat (a service's later runs): once the
// sequence is complete, a line matching the entry's "then" pattern keeps it
// complete, and a line matching the first pattern starts it again. An exact
// console becomes literal lines, "{pid}" in it or in a pattern any number,
// since a foreign log's pids are not ours.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "defects/prefix_matcher.hpp"
#include "judge/manifest.hpp"

namespace re2 {
class RE2;
}

namespace sim {

// A regular expression over a whole line, matched one byte per character in
// linear time (log lines are foreign input). Throws std::invalid_argument
// for one RE2 cannot compile.
std::shared_ptr<const re2::RE2> compile_line_regex(std::string_view source);
bool whole_match(std::string_view line, const re2::RE2& regex);

struct LineRule {
  std::string source;  // the regular expression, as problems show it
  std::shared_ptr<const re2::RE2> whole;
  std::optional<PrefixMatcher> beginning;  // nothing: only whole lines of it can be told

  explicit LineRule(std::string pattern);
  bool matches(std::string_view line) const;
  // Whether some line it matches begins with the text.
  bool begins(std::string_view text) const;
};

struct ExpectedLines {
  std::vector<LineRule> lines;
  std::optional<LineRule> then;
};

// A program a log may name: the manifest's, and those the catalogue's signs
// speak of (a child the manifest does not start).
struct KnownProgram {
  std::string name;
  std::optional<ExpectedLines> expect;  // nothing: not judged, its lines only read
  bool judged = false;                  // the manifest has an expectation for it
  bool service = false;
  bool each_run = false;  // a service whose every run is judged, not just its first
  bool keeps_running = false;  // expected still running when the boot ends
  bool gives_up = false;       // a service the supervisor starts until it gives up on it
  double time_limit_seconds = 10;
};

class KnownPrograms {
 public:
  KnownPrograms(const Manifest& manifest, const std::vector<std::string>& only);

  const std::vector<KnownProgram>& all() const { return programs_; }
  const KnownProgram& operator[](std::size_t index) const { return programs_[index]; }
  std::size_t size() const { return programs_.size(); }
  std::optional<std::size_t> find(std::string_view name) const;
  // A name a --prefix pattern reads that neither the manifest nor the
  // catalogue knows: its lines are read and not judged.
  std::size_t add_stranger(std::string_view name);

 private:
  std::vector<KnownProgram> programs_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// Where a program stands in its expected lines within one boot.
struct Cursor {
  std::size_t step = 0;  // the next expected line; lines.size(): the sequence is complete
  std::size_t runs = 0;  // sequences begun
};

// The rules the program's next line may match.
std::vector<const LineRule*> next_rules(const ExpectedLines& expect, const Cursor& cursor);

// Moves the cursor past the line; false, leaving it, when the line matches
// none of next_rules.
bool advance(const ExpectedLines& expect, Cursor& cursor, std::string_view line);

// The expected lines as patterns: an exact console's lines escaped.
std::vector<std::string> expected_patterns(const Expectation& expect);

}  // namespace sim
