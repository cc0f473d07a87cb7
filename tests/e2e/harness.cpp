#include "harness.hpp"

#include <stdlib.h>

#include <iostream>
#include <stdexcept>

#include "system/system.hpp"

namespace e2e {

namespace {

// The time limit of a program that sets none: long enough for 200,000 polls
// on a machine shared with other tests. It only ends a program that hangs.
constexpr double kTestTimeLimit = 120;

sim::Manifest manifest_of(const Case& c) {
  sim::Manifest manifest;
  manifest.time_limit_seconds = 2 * kTestTimeLimit;
  for (const Program& p : c.programs) {
    sim::ProgramEntry entry;
    entry.program = p.program;
    entry.profile = p.profile;
    entry.settings = p.settings;
    if (entry.settings.time_limit_seconds == sim::ProgramSettings{}.time_limit_seconds)
      entry.settings.time_limit_seconds = kTestTimeLimit;
    entry.service = p.service;
    sim::Expectation expect;
    if (p.lines.empty()) expect.console = p.console;
    for (const std::string& line : p.lines) expect.lines.emplace_back(line);
    expect.end = sim::ExpectedEnd::parse(p.end);
    if (!expect.end) throw std::invalid_argument(c.name + ": unknown end \"" + p.end + "\"");
    expect.calls = p.calls;
    expect.each_run = p.each_run;
    expect.gives_up = p.gives_up;
    entry.expect = expect;
    manifest.programs.push_back(entry);
  }
  return manifest;
}


// The problems of one case, each prefixed by its program; empty when it held.
std::vector<std::string> run_case(const Case& c) {
  TempDir data;
  if (c.prepare) c.prepare(data.path());
  sim::SystemOptions options;
  options.bin_dir = VELMORA_BIN_DIR;
  options.data_dir = data.path().string();
  options.scenario = sim::Scenario(c.inject);
  options.network = c.network;
  options.ticks_per_second = c.ticks_per_second;
  sim::Manifest manifest = manifest_of(c);
  sim::SystemRun run = sim::run_system(manifest, options);
  std::vector<std::string> problems;
  for (const sim::ProgramOutcome& outcome : run.programs) {
    if (!outcome.entry) continue;
    if (!outcome.verdict && !outcome.start_error.empty()) problems.push_back(outcome.start_error);
    if (outcome.verdict)
      for (const std::string& problem : outcome.verdict->problems)
        problems.push_back(outcome.process.name + ": " + problem);
  }
  if (c.inspect)
    for (const std::string& problem : c.inspect(run)) problems.push_back("run: " + problem);
  if (c.check)
    for (const std::string& problem : c.check(data.path())) problems.push_back("data: " + problem);
  return problems;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-e2e-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string image(const std::string& name) { return std::string(VELMORA_TEST_BIN_DIR) + "/" + name; }

int run_cases(std::span<const Case> cases, const std::string& filter) {
  int passed = 0, failed = 0;
  for (const Case& c : cases) {
    if (!filter.empty() && c.name.find(filter) == std::string::npos) continue;
    std::vector<std::string> problems;
    try {
      problems = run_case(c);
    } catch (const std::exception& error) {
      problems.push_back(std::string("runner: ") + error.what());
    }
    if (problems.empty()) {
      ++passed;
      std::cout << "ok      " << c.name << "\n";
    } else {
      ++failed;
      std::cout << "FAILED  " << c.name << "\n";
      for (const std::string& problem : problems) std::cout << "        " << problem << "\n";
    }
    std::cout.flush();
  }
  std::cout << passed << " passed, " << failed << " failed\n";
  return failed == 0 && passed > 0 ? 0 : 1;
}

int table_main(std::span<const Case> cases, int argc, char** argv) {
  return run_cases(cases, argc > 1 ? argv[1] : "");
}

}  // namespace e2e
