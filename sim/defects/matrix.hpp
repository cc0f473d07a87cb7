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
  // Told of each configuration as it finishes: its row (nothing: the sound
  // kernel), how many are done and how many in all.
  std::function<void(std::optional<Defect>, std::size_t done, std::size_t total)> progress;
};

// What one configuration showed.
struct BootRecord {
  std::vector<bool> holds;            // per column
  std::vector<std::string> problems;  // per column: the first problem, empty when it holds
  std::vector<std::string> console;   // both boots' lines, "[program] text"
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
  bool caught() const;
};

// Runs of the sound kernel at most, when it does not hold (a loaded machine
// can push a boot past its time limits).
inline constexpr unsigned kSoundRuns = 3;

struct Matrix {
  std::vector<std::string> columns;  // the programs of the default boot, in its order
  BootRecord sound;
  unsigned sound_runs = 1;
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

// The matrix of configurations' records: each row compared with the sound
// kernel's, and diagnosed where caught.
Matrix assemble_matrix(std::vector<std::string> columns, BootRecord sound, unsigned sound_runs,
                       const std::vector<std::pair<Defect, BootRecord>>& rows);

// A record as JSON and back (shard results carry them).
std::string boot_record_json(const BootRecord& record);
BootRecord boot_record_from_json(const std::string& text);

std::string matrix_json(const Matrix& matrix);
std::string matrix_markdown(const Matrix& matrix);
std::string matrix_table(const Matrix& matrix);

}  // namespace sim
