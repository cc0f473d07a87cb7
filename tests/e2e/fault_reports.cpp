// Fault reports: every way fault-probe breaks the rules (its cases.def), and
// the system's own faulting programs, each run under every runner backend
// in one case. Each report names the fault, the access and address of a
// page fault, and the faulting instruction; its rip is the register dump's
// (one byte before it after an int3); and every backend gives the same line,
// but where a case says what the emulated CPU of the qemu backend shows
// instead: that case runs under qemu as a row of its own.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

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

// The report under qemu where its emulated CPU differs, and the rip's
// offset there.
struct UnderQemu {
  const char* report;
  int rip_offset = 0;
};

const std::map<std::string, UnderQemu>& under_qemu() {
  static const std::map<std::string, UnderQemu> differ = {
      // The emulated CPU faults on fetching from the non-canonical target,
      // not at the jump as the host's processor does.
      {"fault-probe 3", {R"(general-protection fault \(rip 0x8000000000000000: <unreadable>\))"}},
      // Nothing is displaced under qemu: the CPU's own prevention.
      {"fault-probe 14", {R"(page fault: write at 0x0 \(rip 0x(R): mov qword ptr \[rax\], 0xf\))"}},
      // The CPU faults at the instruction itself, not at a planted breakpoint.
      {"umip-probe sgdt", {R"(general-protection fault \(rip 0x(R): sgdt .*\))"}},
  };
  return differ;
}

// Splits off qemu as a row of its own where its CPU's report differs.
std::vector<Case> split_off_qemu(std::vector<Case> cases) {
  std::vector<Case> split;
  for (Case& c : cases) {
    auto differs = under_qemu().find(c.name);
    auto qemu = std::ranges::find(c.backends, "qemu");
    if (differs == under_qemu().end() || qemu == c.backends.end()) {
      split.push_back(std::move(c));
      continue;
    }
    c.backends.erase(qemu);
    Case own = c;
    own.name += " (qemu)";
    own.backends = {"qemu"};
    own.programs.front().report = differs->second.report;
    own.programs.front().rip_offset = differs->second.rip_offset;
    split.push_back(std::move(c));
    split.push_back(std::move(own));
  }
  return split;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = split_off_qemu({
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
  });
  return table;
}

}  // namespace

int main(int argc, char** argv) { return e2e::table_main(cases(), argc, argv); }
