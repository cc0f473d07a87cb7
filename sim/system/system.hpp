// Running a set of programs as one system: start every program of a
// manifest on the runner, drive them, end the run, and judge each program
// against what the manifest expects of it.
//
// A run with expectations (a boot) ends when every program has ended,
// except those expected to keep running, which must have written what was
// expected of them by then; those are stopped and count as still running.
// A run without expectations ends when every program has ended (each has
// its time limit). Either way the whole run ends at the manifest's limit.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "defects/defects.hpp"
#include "model/console.hpp"
#include "judge/manifest.hpp"
#include "judge/verdict.hpp"
#include "model/network.hpp"
#include "model/scenario.hpp"
#include "model/supervisor.hpp"
#include "runner/runner.hpp"

namespace sim {

struct SystemOptions {
  RunnerFactory runner;             // makes the run's runner (backends/backends.hpp names them)
  std::string bin_dir;              // the system's /bin: images by program name
  std::string data_dir;             // host folder of the store's /data; empty: default_data_dir()
  bool wait_for_data_dir = false;   // another velmora-sim holds it: wait, rather than refuse
  StoreLimits store_limits;         // quota of /data
  ProgramSettings child_settings;   // platform of programs started by spawn
  NetworkSettings network;          // real-socket mode, off by default
  u64 ticks_per_second = kDefaultTicksPerSecond;
  SupervisorPolicy supervisor;      // how services are restarted (its faults come from `defects` below)
  CallObserver* observer = nullptr;  // the trace and call statistics
  Scenario scenario;
  SystemConsole::Sink console_sink;  // each merged line as it completes
  Defects defects;                   // kernel defects switched on (defects/defects.def)
};

struct ProgramOutcome {
  const ProgramEntry* entry = nullptr;  // nothing for a spawned child
  Process process;                      // as it ended
  ProgramStats stats;
  std::string start_error;              // why it could not start
  std::optional<Verdict> verdict;       // with an expectation only
  u64 run = 1;                          // a service's later runs count on from 1
};

struct SystemRun {
  std::vector<ProgramOutcome> programs;  // manifest entries in order, then spawned children
  std::vector<ConsoleLine> console;
  std::vector<std::string> supervisor_log;  // each start, end and give-up of a service
  Scenario scenario;  // as the run left it: how often each row fired
  bool all_hold() const;
};

// The host path of a manifest program: itself when it holds a "/", else
// the image of that name in bin_dir.
std::string resolve_program(const std::string& program, const std::string& bin_dir);

// The store's /bin: every regular file of bin_dir by its name. Whether it is
// a runnable image is found out when it is started.
std::map<std::string, std::filesystem::path> images_in(const std::string& bin_dir);

// The tag a program's lines carry: the last part of its path.
std::string program_name(const std::string& program);

SystemRun run_system(const Manifest& manifest, const SystemOptions& options);

// The manifest velmora-sim boots by default, from the program sheets
// (programs/sheets.hpp).
const std::string& default_manifest_text();

}  // namespace sim
