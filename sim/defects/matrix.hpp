// The defect matrix: the system booted once on the sound kernel and once per
// defect, and which programs' verdicts each defect changes.
//
// One configuration is two boots on one fresh store: the whole default
// system, in which keepsake must write its note, then keepsake alone, which
// must find the note intact. Each configuration runs in a child process of
// its own (the runner owns every child of its process), several at once
// when asked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "defects/catalogue.hpp"
#include "judge/manifest.hpp"
#include "runner/runner.hpp"
#include "system/shard.hpp"

namespace sim {

struct MatrixSettings {
  RunnerFactory runner;  // makes every configuration's runner
  std::string bin_dir;
  u64 ticks_per_second = 1000;
  double boot_limit_seconds = 10;    // each boot as a whole
  double program_limit_seconds = 6;  // each program that is expected to end
  unsigned jobs = 1;                 // configurations run at once
  std::vector<Defect> defects;       // the rows; empty: the whole catalogue
  std::vector<std::string> programs; // the default boot's programs booted; empty: all of them
  // The rows run: row i of the catalogue (or of defects) when the shard owns
  // i. Every shard runs the sound kernel, which each row is compared with.
  Shard shard;
  // Runs of each configuration: a cell whose verdict differs between them is
  // marked unstable (a loaded machine pushing a boot past its limits).
  unsigned repeat = 1;
  // Told of each configuration as it finishes: its row (nothing: the sound
  // kernel), how many are done and how many in all.
  std::function<void(std::optional<Defect>, std::size_t done, std::size_t total)> progress;
};

// What one configuration showed.
struct BootRecord {
  std::vector<bool> holds;            // per column
  std::vector<std::string> problems;  // per column: the first problem, empty when it holds
  std::vector<std::string> console;   // both boots' lines, "[program] text"
  std::size_t second_boot_at = 0;     // where in console the second boot's lines begin
  std::string error;                  // why the configuration could not run
  double seconds = 0;
};

// Whether the configuration ran and every verdict held.
bool boot_holds(const BootRecord& record);

struct MatrixRow {
  Defect defect;
  BootRecord record;
  std::vector<bool> changed;              // per column: the verdict differs from the sound kernel's
  std::string evidence;                   // "[program] first problem" of the most telling change
  std::vector<std::string> missed;        // expected catchers whose verdict did not change
  std::vector<std::string> unexpected;    // changed, though not expected to
  std::optional<std::size_t> diagnosed;   // where diagnose names the defect from its console (1: first)
  // The same from its two boots as a kernel's serial port shows them
  // (serial_console.hpp): timestamps, CR LF, colour, pieces interleaved.
  std::optional<std::size_t> diagnosed_serial;
  std::vector<BootRecord> reruns;         // its further runs (repeat)
  std::vector<bool> unstable;             // per column: the verdict differed between runs
  bool caught() const;
  bool steady() const;                    // no cell unstable
};

// The load average (1, 5 and 15 minutes) when a matrix began and ended, as
// /proc/loadavg gives it; each shard's, for a merged matrix.
struct LoadSpan {
  std::string shard;  // empty: a matrix run whole
  std::string start, end;
};

// The first three fields of /proc/loadavg ("" when it cannot be read).
std::string load_average();

// Runs of the sound kernel at most, when it does not hold (a loaded machine
// can push a boot past its time limits).
inline constexpr unsigned kSoundRuns = 3;

struct Matrix {
  std::vector<std::string> columns;  // the programs of the default boot, in its order
  BootRecord sound;
  unsigned sound_runs = 1;
  std::vector<BootRecord> sound_others;  // its other runs: those before one held, and repeats
  std::vector<bool> sound_unstable;      // per column: the verdict differed between its runs
  unsigned repeat = 1;
  std::vector<LoadSpan> load;
  std::vector<MatrixRow> rows;
  bool sound_holds() const;
  std::vector<Defect> gaps() const;  // caught by no program
  bool expected_hold() const;        // every expected catcher caught its defect
};

// The manifest of one boot of a configuration (first or second).
Manifest matrix_manifest(const MatrixSettings& settings, bool second_boot);

// Runs one configuration in this process.
BootRecord run_configuration(const MatrixSettings& settings, const Defects& defects);

Matrix run_matrix(const MatrixSettings& settings);

// The rows a matrix run makes, in order (the catalogue when none are named).
std::vector<Defect> matrix_rows(const MatrixSettings& settings);

// A configuration's runs: the first is the one shown.
struct RowRuns {
  Defect defect;
  std::vector<BootRecord> runs;
};

// The matrix of configurations' records: each row compared with the sound
// kernel's, diagnosed where caught, and its cells compared between runs.
// `sound_others`: the sound kernel's runs but the one shown.
Matrix assemble_matrix(std::vector<std::string> columns, BootRecord sound, unsigned sound_runs,
                       std::vector<BootRecord> sound_others, const std::vector<RowRuns>& rows, unsigned repeat);

// A record as JSON and back (shard results carry them).
std::string boot_record_json(const BootRecord& record);
BootRecord boot_record_from_json(const std::string& text);

std::string matrix_json(const Matrix& matrix);
std::string matrix_markdown(const Matrix& matrix);
std::string matrix_table(const Matrix& matrix);

}  // namespace sim
