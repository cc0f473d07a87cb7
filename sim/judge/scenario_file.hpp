// A scenario file: the rows of injected answers (model/scenario.hpp) in
// JSON.
//
// JSON form:
//   {"inject": [
//     {"program": "whirl-bounded", "call": "getpid", "nth": 1, "result": 0},
//     {"call": "fs_read", "args": [null, 12, null], "result": 5, "bytes": "hello"},
//     {"call": 23, "result": "ERR_TIMED_OUT"},
//     {"call": "net_resolve", "result": 4, "hex": "0a00020f"}
//   ]}
// "call" is a name or an assigned number; "result" a number (negative
// numbers are error codes and must lie in -1 to -16: -8 is ERR_DENIED) or an
// error name; "program" must name a program of the run (checked by the
// command line, which knows the programs); "bytes" raw text or "hex"
// digits. Unknown keys are an error, so a misspelt row never silently
// injects nothing.
#pragma once

#include <string_view>

#include "model/scenario.hpp"

namespace sim {

// Throws ScenarioError naming the row and the field at fault.
Scenario parse_scenario(std::string_view json_text);

}  // namespace sim
