// `velmora-sim fuzz`: runs each program many times on the real kernel model
// with a FuzzAnswerer perturbing its answers, and judges every run by the
// program's oracle. A run the oracle refuses is a finding: its replay
// command, transcript, end and calls are printed, and the command fails.
//
// Each run is a system of its own: a kernel with a manual clock, a fresh
// temporary data folder holding the system files, the real handlers and
// the runner, so spawn starts real children. The fuzzed program runs with
// its own profile (the one the default manifest gives it); a program that
// needs a peer to reach its later steps runs beside it (mirror with
// rally-caller, metronome with metronome-caller, and the reverse), and only
// the fuzzed program's calls are perturbed. A run alone replays exactly
// from its seed; beside a peer, the host's scheduling decides how many
// polls find nothing, so a replay gives the same answers call by call but
// the calls themselves may shift.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "model/result.hpp"
#include "runner/runner.hpp"
#include "system/shard.hpp"

namespace sim::fuzz {

struct FuzzOptions {
  u64 seed = 1;
  u64 runs = 100;
  std::optional<u64> only_run;          // replay this one run
  std::vector<std::string> programs;    // empty: every built program
  std::string bin_dir;
  u64 call_budget = 2000;
  double time_limit_seconds = 0.5;      // each run
  bool show_every_run = false;          // one line per run, and the call log of a replayed run
  std::ostream* progress = nullptr;     // runs done and the time left, every few seconds
  bool progress_in_place = false;       // one line rewritten in place (a terminal)
  std::string scenario_dir;             // each finding (or the replayed run) as a scenario file here
  RunnerFactory runner;                 // makes each run's runner (backends/backends.hpp names them)
  // The backend chosen per program rather than given: of qemu and trap,
  // the one whose runs of the program take less time (choose_backends).
  bool auto_backend = false;
  std::map<std::string, RunnerFactory> program_runner;  // the choice; else `runner`
  std::string command = "velmora-sim";  // how replay lines start (the CLI gives its own path)
  unsigned jobs = 1;                    // runs made at once, each worker a process of its own
  Shard shard;                          // the part of the campaign to run
  std::string json_file;                // the results as JSON (fuzz/campaign.hpp), for merge
};

// The runner factory of a program's runs.
const RunnerFactory& runner_for(const FuzzOptions& options, const std::string& program);

// Chooses each program's backend for auto_backend: its first five runs
// timed under trap and under qemu (after a run that sets up what later runs
// reuse: the image's template, the machine); trap kept only where it is
// three times faster (its runs go two at a time, and beside another run its
// calls cost far more than alone). qemu is a
// candidate only where it can have two CPUs per job (its emulated CPU and
// the host's side), only when it starts, and only for a program that makes
// calls. Findings do not depend on the backend; only the time does. Says
// what it chose on `note`.
void choose_backends(FuzzOptions& options, const std::vector<std::string>& programs, std::ostream* note);

// The programs this build made, in name order.
const std::vector<std::string>& built_programs();

// What `fuzz` without program names fuzzes: the built programs and every
// other image of the bin folder, in name order.
std::vector<std::string> default_programs(const std::string& bin_dir);

// A word a shell reads back as these bytes: as it is when it holds only
// characters no shell treats specially, else in single quotes (any POSIX
// shell). A word holding bytes that would drive a terminal (control bytes,
// no UTF-8) is written $'...' with \xNN, which bash and zsh read: printed
// raw, those bytes would reach the terminal.
std::string shell_word(const std::string& text);

// The peer started beside a program, or nothing.
std::optional<std::string> peer_of(const std::string& program);

// The command that replays one run exactly: every option that shapes it.
std::string replay_command(const FuzzOptions& options, const std::string& program, u64 run);

// Prints one summary line per program (outcomes and how often each was
// reached) and every finding; returns the number of findings. Without
// program names, programs with no sheet are named (at the start and in
// the last line) and left out. Throws std::runtime_error before any run when
// a program given by name has no sheet, or a program has no image. The
// report is the same whatever the jobs; a shard reports its own runs, and
// shards merged (fuzz/campaign.hpp) report the whole.
u64 run_fuzz(const FuzzOptions& options, std::ostream& out);

}  // namespace sim::fuzz
