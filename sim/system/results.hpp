// Results a CI system reads: JUnit XML, JSON and TAP, one case per program
// (verdict, end, expected end, reason, console). Children started by a
// program are cases too, skipped: judged through their parent. The three
// count the same cases (count_results).
//
// Text a program or a file supplied goes through escaped()
// (model/console.hpp) in all three, the same rule as on the terminal; JSON
// carries the exact bytes of the program's name and console beside it, in
// base64.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "system/report.hpp"

namespace sim {

struct ResultCounts {
  std::size_t tests = 0;    // every case
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t skipped = 0;  // children, judged through their parent
};

ResultCounts count_results(const std::vector<ProgramCase>& cases);

// <testsuites><testsuite name=suite tests failures errors skipped time>
// <testcase name=program time> with a <failure message="what differed">
// for a verdict that does not hold, <skipped> for a child, and the console
// as <system-out>; a fault's report is a property "fault" and, with its
// register dump, the <system-err> (and the failure's text, under the
// reasons).
void write_junit(std::ostream& out, const std::string& suite, const std::vector<ProgramCase>& cases,
                 double wall_seconds);

// {"suite", "tests", "passed", "failed", "skipped", "wall_seconds",
//  "cases": [{"program", "program_base64", "pid", "judged",
//  "verdict": "ok"|"failed"|"child", "parent", "ended", "expected",
//  "reason": [...], "fault", "registers", "seconds", "console",
//  "console_base64"}]}
void write_json(std::ostream& out, const std::string& suite, const std::vector<ProgramCase>& cases,
                double wall_seconds);

// The test lines of TAP version 13 and the plan after them: "ok 1 -
// mirror", "not ok 2 - faultline" with a YAML block (what differed, the
// ends, the reasons, a fault's report), "ok 21 - heir # SKIP judged through
// heir-sponsor". The version line is the caller's, first on the stream.
void write_tap_plan(std::ostream& out, const std::vector<ProgramCase>& cases);

}  // namespace sim
