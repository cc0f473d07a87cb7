// Fault reports: every way fault-probe breaks the rules, and the system's
// own faulting programs, run under both runner backends. Each report names
// the fault, the access and address of a page fault, and the faulting
// instruction; its rip is the register dump's (one byte before it after an
// int3); and both backends give the same line. One line of output per
// case; the last line is "N passed, M failed".
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"
#include "model/calls.hpp"
#include "model/text.hpp"
#include "backends/backends.hpp"
#include "runner/runner.hpp"

namespace {

struct Row {
  std::string name;
  std::string program;   // a name of the system's /bin, or e2e::image()
  std::optional<sim::u64> pid;  // the answer to getpid, for the probes
  std::string report;    // a pattern of the whole line; (R) stands for rip's hex digits, held against the dump's
  int rip_offset = 0;    // the report's rip against the dump's
};

constexpr const char* kRip = "(R)";

Row probe(sim::u64 which, std::string report, int rip_offset = 0) {
  return Row{"fault-probe " + std::to_string(which), e2e::image("fault-probe"), which, std::move(report), rip_offset};
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      probe(0, R"(invalid-opcode fault \(rip 0x(R): ud2\))"),
      probe(1, R"(breakpoint fault \(rip 0x(R): int3\))", -1),
      probe(2, R"(arithmetic fault \(rip 0x(R): div [a-z0-9]+\))"),
      probe(3, R"(general-protection fault \(rip 0x(R): jmp rax\))"),
      probe(4, R"(debug fault \(rip 0x(R): .+\))"),
      probe(5, R"(page fault: instruction fetch at 0x0 \(rip 0x(R): <unreadable>\))"),
      // The host emulates the call and returns: the report shows the fetch.
      probe(6, R"(page fault: instruction fetch at 0xffffffffff600400 \(rip 0xffffffffff600400: <unreadable>\))"),
      probe(7, R"(page fault: write at 0x2[0-9a-f]+ \(rip 0x(R): mov byte ptr \[rip [+-] 0x[0-9a-f]+\], 0xc3\))"),
      probe(8, R"(page fault: instruction fetch at 0x6fffffff[0-9a-f]{4} \(rip 0x(R): ret\))"),
      probe(9, R"(general-protection fault \(rip 0x(R): cli\))"),
      probe(10, R"(general-protection fault \(rip 0x(R): in al, 0x60\))"),
      probe(11, R"(general-protection fault \(rip 0x(R): rdmsr\))"),
      probe(12, R"(general-protection fault \(rip 0x(R): mov[a-z]* [a-z0-9]+, byte ptr \[[a-z0-9]+\]\))"),
      probe(13, R"(page fault: read at 0xffff800000001000 \(rip 0x(R): mov[a-z]* [a-z0-9]+, byte ptr \[[a-z0-9]+\]\))"),
      // Displaced: the program's own instruction at its place, rip where its
      // copy ran.
      probe(14, R"(page fault: write at 0x0 \(rip 0x2[0-9a-f]+: mov qword ptr \[rax\], 0xf; run displaced at 0x(R)\))"),
      {"faultline", "faultline", std::nullopt,
       R"(page fault: read at 0x10 \(rip 0x(R): mov[a-z]* [a-z0-9]+, byte ptr \[[a-z0-9]+\]\))"},
      {"cliff-scout", "cliff-scout", std::nullopt,
       R"(page fault: write at 0x6ffffffef[0-9a-f]{3} \(rip 0x(R): mov .*\))"},
      {"halt-trap", "halt-trap", std::nullopt, R"(general-protection fault \(rip 0x(R): hlt\))"},
      // A planted breakpoint shows the instruction it stands on.
      {"umip-probe sgdt", e2e::image("umip-probe"), 0, R"(general-protection fault \(rip 0x(R): sgdt .*\))", -1},
  };
  return table;
}

// The end of the row's program under one backend.
sim::End run_row(const Row& row, const std::string& backend) {
  e2e::TempDir data;
  sim::SystemOptions options;
  options.runner = sim::backend_factory(backend);
  options.bin_dir = VELMORA_BIN_DIR;
  options.data_dir = data.path().string();
  if (row.pid) options.scenario = sim::Scenario({e2e::every(sim::program_name(row.program), sim::Call::getpid, *row.pid)});
  sim::Manifest manifest;
  manifest.time_limit_seconds = 20;
  sim::ProgramSettings settings;
  settings.time_limit_seconds = 10;
  manifest.programs.push_back(sim::ProgramEntry{row.program, sim::Profile::ordinary, false, settings, std::nullopt});
  sim::SystemRun run = sim::run_system(manifest, options);
  if (run.programs.empty()) return {};
  return run.programs.front().process.end;
}

// The rip a register dump holds.
std::optional<sim::u64> dump_rip(const std::string& registers) {
  std::smatch match;
  if (!std::regex_search(registers, match, std::regex("rip 0x([0-9a-f]{16})"))) return std::nullopt;
  return std::stoull(match[1].str(), nullptr, 16);
}

std::vector<std::string> check(const Row& row, const std::string& backend, const sim::End& end) {
  std::vector<std::string> problems;
  const std::string where = backend + ": ";
  std::string pattern = row.report;
  const bool has_rip = pattern.find(kRip) != std::string::npos;
  if (has_rip) pattern.replace(pattern.find(kRip), 3, "([0-9a-f]+)");
  std::smatch match;
  if (!std::regex_match(end.report, match, std::regex(pattern))) {
    problems.push_back(where + "report \"" + end.report + "\" (end " + end.describe() + ")");
    return problems;
  }
  auto rip = dump_rip(end.registers);
  if (!rip) problems.push_back(where + "no rip in the register dump \"" + end.registers + "\"");
  else if (has_rip && std::stoull(match[1].str(), nullptr, 16) != *rip + sim::u64(std::int64_t(row.rip_offset)))
    problems.push_back(where + "rip " + match[1].str() + " in the report, " + sim::hex(*rip) + " in the dump");
  return problems;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string filter = argc > 1 ? argv[1] : "";
  int passed = 0, failed = 0;
  for (const Row& row : rows()) {
    if (!filter.empty() && row.name.find(filter) == std::string::npos) continue;
    std::vector<std::string> problems;
    std::vector<std::string> reports;
    for (const std::string& backend : sim::runner_backends()) {
      sim::End end = run_row(row, backend);
      for (std::string& problem : check(row, backend, end)) problems.push_back(std::move(problem));
      reports.push_back(end.report);
    }
    for (std::size_t i = 1; i < reports.size(); ++i)
      if (reports[i] != reports[0])
        problems.push_back("backends differ: \"" + reports[0] + "\" and \"" + reports[i] + "\"");
    if (problems.empty()) {
      ++passed;
      std::cout << "ok      " << row.name << ": " << reports[0] << "\n";
    } else {
      ++failed;
      std::cout << "FAILED  " << row.name << "\n";
      for (const std::string& problem : problems) std::cout << "        " << problem << "\n";
    }
  }
  std::cout << passed << " passed, " << failed << " failed\n";
  return failed == 0 ? 0 : 1;
}
