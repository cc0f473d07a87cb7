// A program's sheet (user/<program>/sheet.json): everything the stand-in
// kernel's tools know of one program, declared once beside its source.
//
//   about       one line: what it checks (velmora-sim list)
//   facility    the kernel facility it checks (kFacilities)
//   boot        its entry in the default boot: "order" (services first; a
//               new program after the twenty-one, above 200), and the
//               manifest entry's "profile", "service", "time_limit_seconds",
//               "stack_pages", "guard", "umip", "address_space_mib".
//               Absent: not booted by default
//   started_by  {"program", "mask"}: a child, started and judged by its parent
//   peer        the program it talks to, run beside it when fuzzed
//   lines       its grammar: every line it can print, by a one-character
//               letter, each a whole-line pattern (RE2; "{u64}" stands for a
//               decimal u64, "{ip}" for a dotted IPv4 address), or an object
//               {"pattern", "sound": the narrower pattern a sound kernel's
//               line matches, "platform": true for a line that only a faulty
//               processor or memory makes it print}. A console line takes the
//               letter of the first pattern it matches.
//   outcomes    [{"letters": a pattern over the letters, "end": one end or a
//               list, "note"}]: the orders it can print them in, each with
//               the ends it can have then
//   check       a named check across lines that letters cannot say (checks.hpp)
//   expect      what a sound kernel makes it print: "letters" (each letter's
//               sound pattern in turn) or the exact "console" ("{pid}" for
//               its pid), "then" (a letter any further lines may be), "end",
//               "calls" (exact counts by call name), "each_run" and
//               "gives_up" (services), as in a boot manifest
//   after_restart  the same for its run after a restart on the same store,
//               where that differs
//   signs       named console lines that point to a defect: {"letters": one
//               or more letters, any of whose lines} or {"pattern"}, with
//               "at_least", "exactly" or "at_most" N (default at least 1)
//               and "last": the line must be the program's last
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/manifest.hpp"

namespace sim {

inline constexpr std::string_view kFacilities[] = {"store",    "network",  "capabilities", "processes",
                                                   "messages", "platform", "supervisor"};

struct SheetLine {
  char letter = 0;
  std::string pattern;  // with its placeholders expanded
  std::string sound;    // what a sound kernel's line matches (the pattern when not given)
  bool platform = false;
};

struct SheetOutcome {
  std::string letters;  // a pattern over line letters
  std::vector<ExpectedEnd> ends;
};

struct SheetExpectation {
  std::optional<std::string> letters;  // a plain sequence of letters
  std::optional<std::string> console;  // instead of letters
  std::optional<char> then;
  ExpectedEnd end;
  std::string end_text;  // as the sheet gives it
  std::map<std::string, u64> calls;
  bool each_run = false;
  bool gives_up = false;
};

struct SheetSign {
  enum class Count { at_least, exactly, at_most };
  std::string program;
  std::string name;
  std::string pattern;  // a whole line
  unsigned times = 1;
  Count count = Count::at_least;
  bool last = false;
};

struct SheetBoot {
  long order = 0;
  nlohmann::json settings = nlohmann::json::object();  // the manifest entry's keys but program, about and expect
  Profile profile = Profile::ordinary;
  bool service = false;
};

struct StartedBy {
  std::string program;
  u64 mask = 0;
};

struct Sheet {
  std::string program;
  std::string about;
  std::string facility;
  std::optional<SheetBoot> boot;
  std::optional<StartedBy> started_by;
  std::optional<std::string> peer;
  std::vector<SheetLine> lines;
  std::vector<SheetOutcome> outcomes;
  std::string check;  // empty: none
  SheetExpectation expect;
  std::optional<SheetExpectation> after_restart;
  std::vector<SheetSign> signs;

  const SheetLine* line(char letter) const;
  const SheetSign* sign(std::string_view name) const;
};

class SheetError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the sheet of the program named; throws SheetError naming
// user/<program>/sheet.json and the field at fault. What ties one sheet to
// others (boot orders, peers, parents) is checked where all are read.
Sheet parse_sheet(const std::string& program, std::string_view json_text);

// The manifest's "expect" of a sheet expectation, its lines the letters'
// sound patterns: an exact console when every one is plain text.
nlohmann::json expect_json(const Sheet& sheet, const SheetExpectation& expect);

// One "expect" that takes either expectation, line by line (a boot on a
// store that may or may not hold what an earlier boot left).
nlohmann::json either_expect_json(const Sheet& sheet, const SheetExpectation& first,
                                  const SheetExpectation& second);

}  // namespace sim
