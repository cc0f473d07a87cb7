// A boot manifest: which programs start, with which profile and platform
// settings, and what the harness expects of each. Reading it compiles every
// line pattern; judging a process against it is verdict.hpp.
//
// JSON form:
//   {"time_limit_seconds": 60,
//    "programs": [
//      {"program": "flutter", "profile": "service", "service": true,
//       "expect": {"console": "FLUTTER-START\n", "end": "exit 0",
//                  "calls": {"yield_now": 1}}},
//      {"program": "armor-scout", "umip": false,
//       "expect": {"lines": ["ARMOR-SCOUT-SGDT", "ARMOR-LEAK-SGDT base=[0-9a-f]{16}"],
//                  "end": "exit 1"}},
//      {"program": "treadmill", "expect": {"console": "", "end": "running"}}]}
//
// "program" is a name of the system's /bin or a path to an image. Per
// program, optional: "about" (one line: what it checks), "profile" (default "ordinary"), "service" (false),
// "stack_pages" (16), "guard" (true; false maps plenty of pages below the
// stack instead), "umip" (true), "time_limit_seconds" (10, at most 86400),
// "address_space_mib" (256). "expect" holds
// the exact console ("console", where "{pid}" stands for the program's pid)
// or one regular expression per line ("lines", each matching a whole line,
// in linear time whatever the line; "{pid}" works there too; "then" is a
// pattern that any number of further lines may match),
// the end ("exit N", "page fault", "page fault at 0xADDR",
// "general-protection fault", "invalid-opcode fault", "breakpoint fault",
// "debug fault", "arithmetic fault", "killed at time limit", "killed: <how>"
// (as the end describes it, "killed: host signal TERM (15)"), "not started"
// (its image was refused or the host could not start it), "running":
// still running when the boot ended) and exact counts of calls by name ("calls").
// For a service ("service": true, started and restarted by the supervisor)
// the expectation judges its first run; "each_run": true judges every run
// that ended before the boot did, and "gives_up": true asks that the
// supervisor gave up on it (the boot waits for that).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/process.hpp"
#include "platform/settings.hpp"

namespace sim {

struct ExpectedEnd {
  End::Kind kind = End::Kind::exited;
  std::optional<u64> value;  // exit status or fault address; nothing: any
  std::string what;          // the exception of a cpu_fault

  static std::optional<ExpectedEnd> parse(std::string_view text);
  std::string describe() const;
  bool matches(const End& end) const;
};

// One line pattern, compiled where it is read. Matching takes time linear in
// the line and constant stack. "{pid}" in the source stands for the pid of
// the process judged: such a pattern is compiled once per pid it meets.
class LinePattern {
 public:
  // Throws std::invalid_argument when source is no pattern.
  explicit LinePattern(std::string source);
  const std::string& source() const { return source_; }
  // Whether the whole line matches (the bytes as they are, one per character).
  bool matches(std::string_view line, u64 pid) const;

 private:
  struct Compiled;
  std::string source_;
  std::shared_ptr<Compiled> compiled_;
};

struct Expectation {
  std::optional<std::string> console;
  std::vector<LinePattern> lines;  // used when console is not given
  std::optional<LinePattern> then;  // any number of further lines after lines
  std::optional<ExpectedEnd> end;
  std::map<std::string, u64> calls;  // call name -> exact count
  bool each_run = false;  // a service: judge every run, not just the first
  bool gives_up = false;  // a service: the supervisor must give up on it
};

struct ProgramEntry {
  std::string program;
  Profile profile = Profile::ordinary;
  bool service = false;
  ProgramSettings settings;
  std::optional<Expectation> expect;
};

struct Manifest {
  std::vector<ProgramEntry> programs;
  double time_limit_seconds = 60;  // the whole boot
  std::map<std::string, std::string> about;  // by program: one line on what it checks
};

class ManifestError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws ManifestError naming the entry and field at fault. Settings not
// given in an entry are taken from defaults.
Manifest parse_manifest(std::string_view json_text, const ProgramSettings& defaults = {});

}  // namespace sim
