// Results a CI system reads: JUnit XML, JSON and TAP, one case per program
// (verdict, end, expected end, reason, console). Children started by a
// program are listed too, marked as not judged on their own.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "system/report.hpp"

namespace sim {

// <testsuites><testsuite name=suite ...><testcase name=program> with a
// <failure> for a verdict that does not hold and the console as
// <system-out>; a fault's report is a property "fault" and, with its
// register dump, the <system-err> (and the failure's text, under the
// reasons).
void write_junit(std::ostream& out, const std::string& suite, const std::vector<ProgramCase>& cases,
                 double wall_seconds);

// {"suite": ..., "passed": n, "failed": n, "cases": [{"program", "pid",
//  "judged", "verdict": "ok"|"failed"|"child", "ended", "expected",
//  "reason": [...], "fault": one line or "", "registers": the dump or "",
//  "console"}]}
void write_json(std::ostream& out, const std::string& suite, const std::vector<ProgramCase>& cases,
                double wall_seconds);

// TAP version 13: "ok 1 - mirror", "not ok 2 - faultline" with the reason
// (and a fault's one-line report) as a YAML block; children are not counted.
void write_tap(std::ostream& out, const std::vector<ProgramCase>& cases);

}  // namespace sim
