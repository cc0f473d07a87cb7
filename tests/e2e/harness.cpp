/*
 * Runs end-to-end cases and judges each one. A case becomes a manifest of program entries, each
 * carrying an expectation, optionally after the default system's own entries. The manifest runs
 * under a chosen backend, or in process. Afterwards the case's programs, their children, the
 * merged console, the run and the data directory are each judged. Every failed rule becomes one
 * problem line. run_cases prints a line per case and returns 0 only when every selected case held.
 */
#include "harness.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <regex>
#include <stdexcept>

#include "in_process.hpp"
#include "model/text.hpp"
#include "backends/backends.hpp"
#include "system/system.hpp"

namespace e2e {

namespace {

// The time limit of a program that sets none: long enough for 200,000 polls
// on a machine shared with other tests. It only ends a program that hangs.
constexpr double kTestTimeLimit = 120;

// Patterns in lines take the place of console: the exact console is judged only when no lines are
// given. An end that does not parse throws invalid_argument naming the case.
sim::Expectation expectation_of(const std::string& where, const Program& p) {
  sim::Expectation expect;
  if (p.lines.empty()) expect.console = p.console;
  for (const std::string& line : p.lines) expect.lines.emplace_back(line);
  expect.end = sim::ExpectedEnd::parse(p.end);
  if (!expect.end) throw std::invalid_argument(where + ": unknown end \"" + p.end + "\"");
  expect.calls = p.calls;
  expect.each_run = p.each_run;
  expect.gives_up = p.gives_up;
  return expect;
}

// The whole run may last twice the per-program default, so a hanging program reaches its own limit
// first. A program left at the default time limit gets 120 s, while one that sets 1 s, say, keeps
// 1 s.
sim::Manifest manifest_of(const Case& c) {
  sim::Manifest manifest;
  if (c.beside_default_system) manifest = sim::parse_manifest(sim::default_manifest_text());
  manifest.time_limit_seconds = 2 * kTestTimeLimit;
  for (const Program& p : c.programs) {
    sim::ProgramEntry entry;
    entry.program = p.program;
    entry.profile = p.profile;
    entry.settings = p.settings;
    if (entry.settings.time_limit_seconds == sim::ProgramSettings{}.time_limit_seconds)
      entry.settings.time_limit_seconds = kTestTimeLimit;
    entry.service = p.service;
    entry.expect = expectation_of(c.name, p);
    manifest.programs.push_back(entry);
  }
  return manifest;
}

// The build's /bin with the case's overrides, as links in bin.
void link_bin(const Case& c, const std::filesystem::path& bin) {
  // Overridden names are skipped when linking the build's /bin, because create_symlink fails on a
  // path that already exists.
  for (const auto& entry : std::filesystem::directory_iterator(VELMORA_BIN_DIR))
    if (!c.bin.count(entry.path().filename().string()))
      std::filesystem::create_symlink(entry.path(), bin / entry.path().filename());
  for (const auto& [name, image] : c.bin) std::filesystem::create_symlink(image, bin / name);
}

// The processes started by others, judged in the order they were started.
void judge_children(const Case& c, const sim::SystemRun& run, std::vector<std::string>& problems) {
  // A child is an outcome with no manifest entry and a nonzero parent, kept in the order the run
  // lists them.
  std::vector<const sim::Process*> children;
  for (const sim::ProgramOutcome& outcome : run.programs)
    if (!outcome.entry && outcome.process.parent != 0) children.push_back(&outcome.process);
  // On a count mismatch, pairing children by index would judge the wrong ones, so only the
  // mismatch is reported.
  if (children.size() != c.children->size()) {
    std::string names;
    for (const sim::Process* child : children) names += " " + child->name;
    problems.push_back("started " + std::to_string(children.size()) + " children (" + names + " ), expected " +
                       std::to_string(c.children->size()));
    return;
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    const Program& want = (*c.children)[i];
    const sim::Process& child = *children[i];
    const std::string who = "child " + std::to_string(i + 1) + " (" + child.name + ")";
    if (child.name != sim::program_name(want.program))
      problems.push_back(who + ": expected " + want.program);
    bool has_parent = false;
    // The parent must be another process of this run; a process whose parent field is its own pid
    // does not count.
    for (const sim::ProgramOutcome& outcome : run.programs)
      has_parent = has_parent || (outcome.process.pid == child.parent && outcome.process.pid != child.pid);
    if (!has_parent) problems.push_back(who + ": its parent " + std::to_string(child.parent) + " is none of the run");
    for (const std::string& problem : sim::judge(expectation_of(c.name, want), child).problems)
      problems.push_back(who + ": " + problem);
  }
}

// The rip a register dump holds.
std::optional<sim::u64> dump_rip(const std::string& registers) {
  std::smatch match;
  // Only a rip written as exactly sixteen hex digits is found; otherwise there is no rip.
  if (!std::regex_search(registers, match, std::regex("rip 0x([0-9a-f]{16})"))) return std::nullopt;
  return std::stoull(match[1].str(), nullptr, 16);
}

// The problems of an end's fault report against the program's pattern.
std::vector<std::string> report_problems(const Program& p, const sim::End& end) {
  constexpr std::string_view kRip = "(R)";
  std::string pattern = p.report;
  const std::size_t rip_at = pattern.find(kRip);
  // Only the first "(R)" becomes a capture group; the whole report must match, not just part of
  // it.
  if (rip_at != std::string::npos) pattern.replace(rip_at, kRip.size(), "([0-9a-f]+)");
  std::smatch match;
  if (!std::regex_match(end.report, match, std::regex(pattern)))
    return {"report \"" + end.report + "\" (end " + end.describe() + ")"};
  auto rip = dump_rip(end.registers);
  if (!rip) return {"no rip in the register dump \"" + end.registers + "\""};
  // rip_offset is signed and wraps through u64, so a negative offset subtracts. With offset -2 and
  // a dump rip of 0x401002, the report must show 401000.
  if (rip_at != std::string::npos && std::stoull(match[1].str(), nullptr, 16) != *rip + sim::u64(std::int64_t(p.rip_offset)))
    return {"rip " + match[1].str() + " in the report, " + sim::hex(*rip) + " in the dump"};
  return {};
}

// The result of one run of a case, kept per backend so that reports can be compared across
// backends.
struct CaseRun {
  std::vector<std::string> problems;  // each prefixed by its program; empty when it held
  std::vector<std::string> reports;   // the fault report of each of the case's programs
};

// Runs the case once under the named backend, or the default one when the name is empty, then
// judges every outcome.
CaseRun run_case(const Case& c, const std::string& backend) {
  TempDir data;
  if (c.prepare) c.prepare(data.path());
  sim::SystemOptions options;
  options.runner = sim::backend_factory(backend.empty() ? sim::default_backend() : backend);
  options.bin_dir = VELMORA_BIN_DIR;
  // The override /bin exists only when the case maps names; the optional keeps it alive until the
  // run is over.
  std::optional<TempDir> bin;
  if (!c.bin.empty()) {
    link_bin(c, bin.emplace().path());
    options.bin_dir = bin->path().string();
  }
  options.data_dir = data.path().string();
  options.scenario = sim::Scenario(c.inject);
  options.network = c.network;
  options.ticks_per_second = c.ticks_per_second;
  options.supervisor = c.supervisor;
  sim::Manifest manifest = manifest_of(c);
  if (!c.image_backend.empty() && std::ranges::find(sim::runner_backends(), c.image_backend) == sim::runner_backends().end())
    throw std::invalid_argument("no backend named " + c.image_backend);
  // A row tied to another backend's image runs its host-built programs in process instead.
  const bool in_process = c.in_process || (!c.image_backend.empty() && c.image_backend != options.runner.name);
  sim::SystemRun run = in_process ? run_in_process(manifest, options) : sim::run_system(manifest, options);
  std::vector<std::string> problems;
  std::vector<std::string> reports(c.programs.size());
  // The case's programs follow the default system's in the manifest.
  const std::size_t first = manifest.programs.size() - c.programs.size();
  for (const sim::ProgramOutcome& outcome : run.programs) {
    if (!outcome.entry) continue;
    // A start error counts only when there is no verdict to hold the problems instead.
    if (!outcome.verdict && !outcome.start_error.empty()) problems.push_back(outcome.start_error);
    if (outcome.verdict)
      for (const std::string& problem : outcome.verdict->problems)
        problems.push_back(outcome.process.name + ": " + problem);
    // The entry is taken as a pointer into manifest.programs, so pointer subtraction gives its
    // index.
    const std::size_t index = std::size_t(outcome.entry - manifest.programs.data());
    // Only the first run of each case program supplies the report, so a restarted service is
    // judged on its first end.
    if (index < first || outcome.run != 1) continue;
    const Program& p = c.programs[index - first];
    reports[index - first] = outcome.process.end.report;
    if (!p.report.empty())
      for (const std::string& problem : report_problems(p, outcome.process.end))
        problems.push_back(outcome.process.name + ": " + problem);
  }
  if (c.children) judge_children(c, run, problems);
  if (c.merged) {
    std::string merged;
    for (const sim::ConsoleLine& line : run.console) merged += sim::tagged(line) + "\n";
    // The merged console must equal the expected text byte for byte, each line tagged and ending
    // in a newline.
    if (merged != *c.merged) problems.push_back("merged console was \"" + merged + "\"");
  }
  if (c.inspect)
    for (const std::string& problem : c.inspect(run)) problems.push_back("run: " + problem);
  if (c.check)
    for (const std::string& problem : c.check(data.path())) problems.push_back("data: " + problem);
  return {problems, reports};
}

// Under each backend the case names, or once: every problem, prefixed by
// its backend when there are several, and reports that differ between them.
std::vector<std::string> run_case(const Case& c) {
  // With no backends listed, the reports are not needed, since there is nothing to compare them
  // against.
  if (c.backends.empty()) return run_case(c, "").problems;
  std::vector<std::string> problems;
  std::vector<CaseRun> runs;
  for (const std::string& backend : c.backends) {
    runs.push_back(run_case(c, backend));
    for (const std::string& problem : runs.back().problems) problems.push_back(backend + ": " + problem);
  }
  // Each backend's report is compared with the first backend's, program by program.
  for (std::size_t i = 0; i < c.programs.size(); ++i)
    for (std::size_t b = 1; b < runs.size(); ++b)
      if (runs[b].reports[i] != runs[0].reports[i])
        problems.push_back(c.programs[i].program + ": backends differ: \"" + runs[0].reports[i] + "\" (" +
                           c.backends[0] + ") and \"" + runs[b].reports[i] + "\" (" + c.backends[b] + ")");
  return problems;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-e2e-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of the pattern in place, so the pattern becomes the path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are swallowed so that the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

std::string image(const std::string& name) { return std::string(VELMORA_TEST_BIN_DIR) + "/" + name; }

// A case is selected when its name contains filter. An exception from a run becomes a "runner:"
// problem rather than ending the table.
int run_cases(std::span<const Case> cases, const std::string& filter) {
  int passed = 0, failed = 0;
  for (const Case& c : cases) {
    if (!filter.empty() && c.name.find(filter) == std::string::npos) continue;
    std::vector<std::string> problems;
    const auto started = std::chrono::steady_clock::now();
    try {
      problems = run_case(c);
    } catch (const std::exception& error) {
      problems.push_back(std::string("runner: ") + error.what());
    }
    char took[32];
    std::snprintf(took, sizeof took, " (%.2f s)",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (problems.empty()) {
      ++passed;
      std::cout << "ok      " << c.name << took << "\n";
    } else {
      ++failed;
      std::cout << "FAILED  " << c.name << took << "\n";
      for (const std::string& problem : problems) std::cout << "        " << problem << "\n";
    }
    std::cout.flush();
  }
  std::cout << passed << " passed, " << failed << " failed\n";
  // A filter that selects no case fails the table, since nothing passed.
  return failed == 0 && passed > 0 ? 0 : 1;
}

int table_main(std::span<const Case> cases, int argc, char** argv) {
  const std::string argument = argc > 1 ? argv[1] : "";
  // The first argument is either --long-rows or a name filter.
  if (argument != "--long-rows") return run_cases(cases, argument);
  // The rows that run on their image under the backend of this run.
  std::vector<Case> long_rows;
  for (const Case& c : cases)
    if (!c.image_backend.empty() && c.image_backend == sim::default_backend()) long_rows.push_back(c);
  return run_cases(long_rows, "");
}

sim::Injection nth(const std::string& program, sim::Call call, sim::u64 n, sim::u64 result,
                   std::optional<ByteString> bytes) {
  // An empty argument list and a given n: only the nth call matches.
  return sim::Injection{program, static_cast<sim::u64>(call), n, {}, result, std::move(bytes)};
}

sim::Injection every(const std::string& program, sim::Call call, sim::u64 result, std::optional<ByteString> bytes) {
  // No n: every call matches.
  return sim::Injection{program, static_cast<sim::u64>(call), std::nullopt, {}, result, std::move(bytes)};
}

sim::Injection on_args(const std::string& program, sim::Call call, std::array<std::optional<sim::u64>, 3> args,
                       sim::u64 result, std::optional<ByteString> bytes) {
  // No n: every call whose given arguments match.
  return sim::Injection{program, static_cast<sim::u64>(call), std::nullopt, args, result, std::move(bytes)};
}

sim::Injection message(const std::string& program, sim::u64 n, std::string_view text) {
  // The answer is the message's length, with its bytes placed in the receive buffer.
  return nth(program, sim::Call::msg_recv, n, text.size(), bytes(text));
}

ByteString bytes(std::string_view text) { return ByteString(text.begin(), text.end()); }

ByteString le64(sim::u64 value) {
  ByteString out;
  // For example, 0x0102 gives 02 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

std::string named(sim::u64 result) {
  // A result that names no error is shown as an unsigned decimal number.
  if (auto name = sim::error_name(result)) return std::string(*name);
  return std::to_string(result);
}

}  // namespace e2e
