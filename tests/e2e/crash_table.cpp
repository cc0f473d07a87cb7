// Programs that break the rules: every exception and rule a program can
// break on its own (fault-probe, one row per way, from its cases.def) ends
// it with its kind of fault and fault report, and flutter beside it still
// runs to its end.
#include <string>

#include "harness.hpp"
#include "model/calls.hpp"

namespace {

using e2e::Case;

// fault-probe picks its way to break the rules by its pid.
Case crash(sim::u64 which, const char* what, const char* end, const char* report, int rip_offset) {
  const std::string n = std::to_string(which);
  return Case{.name = "fault-probe " + n + ": " + what + " is a " + end,
              .programs = {{.program = e2e::image("fault-probe"), .console = "FAULT-PROBE " + n + "\n", .end = end,
                            .report = report, .rip_offset = rip_offset},
                           {.program = "flutter", .console = "FLUTTER-START\n", .end = "exit 0"}},
              .inject = {e2e::every("fault-probe", sim::Call::getpid, which)}};
}

const Case kCases[] = {
#define FAULT_PROBE_CASE(number, rule, what, end, report, rip_offset) crash(number, what, end, report, rip_offset),
#include "fault-probe/cases.def"
#undef FAULT_PROBE_CASE
};

}  // namespace

int main(int argc, char** argv) { return e2e::table_main(kCases, argc, argv); }
