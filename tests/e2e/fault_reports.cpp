// Fault reports: every way fault-probe breaks the rules (its cases.def), and
// the system's own faulting programs, each run under every runner backend
// in one case. Each report names the fault, the access and address of a
// page fault, and the faulting instruction; its rip is the register dump's
// (one byte before it after an int3); and every backend gives the same line.
#include <string>

#include "harness.hpp"
#include "model/calls.hpp"
#include "backends/backends.hpp"
#include "programs/sheets.hpp"

namespace {

using e2e::Case;

Case probe(sim::u64 which, const char* end, const char* report, int rip_offset) {
  const std::string n = std::to_string(which);
  return Case{.name = "fault-probe " + n,
              .programs = {{.program = e2e::image("fault-probe"), .console = "FAULT-PROBE " + n + "\n", .end = end,
                            .report = report, .rip_offset = rip_offset}},
              .inject = {e2e::every("fault-probe", sim::Call::getpid, which)},
              .backends = sim::runner_backends()};
}

// A program of the system, ending as its sheet says a sound kernel ends it.
Case own(const std::string& name, const char* report) {
  const sim::Sheet& sheet = *sim::find_sheet(name);
  const nlohmann::json expect = sim::expect_json(sheet, sheet.expect);
  return Case{.name = name,
              .programs = {{.program = name, .console = expect.at("console"), .end = expect.at("end"), .report = report}},
              .backends = sim::runner_backends()};
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
#define FAULT_PROBE_CASE(number, rule, what, end, report, rip_offset) probe(number, end, report, rip_offset),
#include "fault-probe/cases.def"
#undef FAULT_PROBE_CASE
      own("faultline", R"(page fault: read at 0x10 \(rip 0x(R): mov[a-z]* [a-z0-9]+, byte ptr \[[a-z0-9]+\]\))"),
      own("cliff-scout", R"(page fault: write at 0x6ffffffef[0-9a-f]{3} \(rip 0x(R): mov .*\))"),
      own("halt-trap", R"(general-protection fault \(rip 0x(R): hlt\))"),
      // A planted breakpoint shows the instruction it stands on.
      Case{.name = "umip-probe sgdt",
           .programs = {{.program = e2e::image("umip-probe"),
                         .console = "UMIP-TRY sgdt\n",
                         .end = "general-protection fault",
                         .report = R"(general-protection fault \(rip 0x(R): sgdt .*\))",
                         .rip_offset = -1}},
           .inject = {e2e::every("umip-probe", sim::Call::getpid, 0)},
           .backends = sim::runner_backends()},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) { return e2e::table_main(cases(), argc, argv); }
