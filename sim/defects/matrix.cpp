/*
 * Measures which programs notice each injected kernel defect. Every configuration (the sound
 * kernel, plus each defect the shard owns) runs in a forked child. The child boots the system
 * twice on one fresh store folder and writes its BootRecord as JSON to a file. The parent keeps up
 * to settings.jobs children running at once and reads their files back. Records are compared
 * column by column with a sound run that holds, repeated runs mark unstable columns, and caught
 * defects are passed to diagnose to see how highly it ranks them; the resulting Matrix is printed
 * as JSON, as a Markdown report or as a plain table.
 */
#include "defects/matrix.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "defects/diagnose.hpp"
#include "defects/serial_console.hpp"
#include "model/console.hpp"
#include "programs/sheets.hpp"
#include "system/system.hpp"

namespace sim {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// One column per program of the first boot's manifest, in manifest order; every record's holds and
// problems are indexed by these columns.
std::vector<std::string> column_names(const Manifest& manifest) {
  std::vector<std::string> names;
  for (const ProgramEntry& entry : manifest.programs) names.push_back(program_name(entry.program));
  return names;
}

// A fresh folder for one configuration's store.
fs::path fresh_folder() {
  // mkdtemp replaces the trailing XXXXXX in the string's own buffer, so the returned path names
  // the folder it created.
  std::string base = (fs::temp_directory_path() / "velmora-matrix-XXXXXX").string();
  if (!::mkdtemp(base.data())) throw std::runtime_error("cannot make a temporary folder under " + base);
  return base;
}

// Judges a boot's manifest entries into the record's columns (by name).
void judge_into(BootRecord& record, const std::vector<std::string>& columns, const SystemRun& run,
                const std::string& prefix) {
  for (const ProgramOutcome& outcome : run.programs) {
    // Only an entry's first run is judged, and outcomes without a manifest entry are skipped.
    if (!outcome.entry || outcome.run != 1) continue;
    auto at = std::find(columns.begin(), columns.end(), program_name(outcome.entry->program));
    // A program missing from the first boot's columns is not recorded, so a second-boot program is
    // judged only if it also runs in the first boot.
    if (at == columns.end()) continue;
    std::size_t column = std::size_t(at - columns.begin());
    std::string problem;
    if (!outcome.start_error.empty()) problem = "not started: " + outcome.start_error;
    else if (outcome.verdict && !outcome.verdict->ok) problem = outcome.verdict->problems.front();
    // A column keeps its first problem. Once it is false, a later problem (for example one from
    // the second boot) does not replace it. A start error is preferred over the verdict's problem.
    if (problem.empty() || !record.holds[column]) continue;
    record.holds[column] = false;
    record.problems[column] = prefix + problem;
  }
  // Every boot's console is appended, each line tagged; second_boot_at is the only mark of where
  // the first boot ends.
  for (const ConsoleLine& line : run.console) record.console.push_back(tagged(line));
}

// The JSON a child writes and the parent reads back; record_from expects these same keys.
json record_json(const BootRecord& record) {
  return json{{"holds", record.holds},   {"problems", record.problems}, {"console", record.console},
              {"second_boot_at", record.second_boot_at}, {"error", record.error}, {"seconds", record.seconds}};
}

BootRecord record_from(const json& value) {
  BootRecord record;
  record.holds = value.at("holds").get<std::vector<bool>>();
  record.problems = value.at("problems").get<std::vector<std::string>>();
  record.console = value.at("console").get<std::vector<std::string>>();
  // A record without second_boot_at reads as one boot spanning its whole console.
  record.second_boot_at = value.value("second_boot_at", record.console.size());
  record.error = value.at("error").get<std::string>();
  record.seconds = value.at("seconds").get<double>();
  return record;
}

// Used for a configuration's result file name; the sound kernel has no defect.
std::string name_of(std::optional<Defect> defect) {
  return defect ? std::string(defect_info(*defect).name) : std::string("sound kernel");
}

// One configuration in a child process; its record comes back in a file.
struct Job {
  std::optional<Defect> defect;
  pid_t child = 0;
  fs::path result;
  unsigned run = 0;  // from 0: which of the configuration's runs
};

// Sets job.result before forking, so the parent knows which file to read. The parent gets back the
// child's pid; the child ends inside this function.
pid_t start_job(const MatrixSettings& settings, Job& job, unsigned slot, const fs::path& folder) {
  job.result = folder / (name_of(job.defect) + "." + std::to_string(job.run) + ".json");
  // Flushed before fork, so output still buffered in the parent is not written a second time by
  // the child.
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork of a matrix configuration failed");
  if (child > 0) return child;
  // The child ends with _exit, so it runs no exit handlers or static destructors inherited from
  // the parent.
  int code = 0;
  try {
    // Spread parallel configurations over the processors; each runner then
    // keeps its programs on the one it was given.
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    // Pinning is skipped for a single job or a single processor. The slot is the job's index, so
    // consecutive jobs land on consecutive processors.
    if (settings.jobs > 1 && cpus > 1) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(int(slot % unsigned(cpus)), &set);
      ::sched_setaffinity(0, sizeof set, &set);
    }
    Defects defects;
    if (job.defect) defects.add(*job.defect);
    BootRecord record = run_configuration(settings, defects);
    std::ofstream(job.result) << record_json(record).dump();
  } catch (const std::exception& error) {
    BootRecord record;
    record.error = error.what();
    std::ofstream(job.result) << record_json(record).dump();
    code = 1;
  }
  ::_exit(code);
}

// A missing or unreadable file becomes an error record quoting the raw waitpid status, so a child
// that died before writing still yields a record.
BootRecord finish_job(const Job& job, int status) {
  try {
    std::ifstream in(job.result);
    if (in) return record_from(json::parse(in));
  } catch (const std::exception&) {
  }
  BootRecord record;
  record.error = "configuration process ended with status " + std::to_string(status) + " and no record";
  return record;
}

// The change that says most: an expected catcher's first, else the first.
void compare(MatrixRow& row, const BootRecord& sound, const std::vector<std::string>& columns) {
  const DefectInfo& info = defect_info(row.defect);
  row.changed.assign(columns.size(), false);
  for (std::size_t i = 0; i < columns.size(); ++i)
    row.changed[i] = row.record.error.empty() && i < row.record.holds.size() && row.record.holds[i] != sound.holds[i];
  std::optional<std::size_t> telling;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    bool expected = std::find(info.catchers.begin(), info.catchers.end(), columns[i]) != info.catchers.end();
    // missed collects expected catchers that did not change; unexpected collects changed columns
    // that the catcher list does not name.
    if (expected && !row.changed[i]) row.missed.push_back(columns[i]);
    if (!expected && row.changed[i]) row.unexpected.push_back(columns[i]);
    // telling starts at the first changed column. It moves to a later changed expected catcher
    // only while the current pick is not an expected catcher and no expected catcher has been
    // missed so far. With column a changed but not expected and column b changed and expected, b
    // is chosen.
    if (row.changed[i] && (!telling || (expected && row.missed.empty() &&
                                        std::find(info.catchers.begin(), info.catchers.end(), columns[*telling]) ==
                                            info.catchers.end())))
      telling = i;
  }
  // An error takes precedence over any column. A telling column that holds under the defect but
  // failed on the sound kernel has no problem text, so it is reported that way instead.
  if (!row.record.error.empty()) row.evidence = "configuration failed: " + row.record.error;
  else if (telling && row.record.holds[*telling])
    row.evidence = "[" + columns[*telling] + "] holds here, though not on the sound kernel";
  else if (telling) row.evidence = "[" + columns[*telling] + "] " + row.record.problems[*telling];
}

// Where diagnose names the row's defect from the row's console (1: first).
std::optional<std::size_t> diagnosed_rank(const MatrixRow& row) {
  // Parsed once and shared by all rows; each row's console is judged against the default manifest.
  static const Manifest manifest = parse_manifest(default_manifest_text());
  std::string transcript;
  for (const std::string& line : row.record.console) transcript += line + "\n";
  // The console of a boot run to its end: a program that stopped short was stopped.
  DiagnoseOptions whole;
  whole.whole = true;
  const Diagnosis diagnosis = diagnose(transcript, manifest, whole);
  // Ranks count from 1, in diagnose's suspect order; a defect not among the suspects gets no rank.
  for (std::size_t i = 0; i < diagnosis.suspects.size(); ++i)
    if (diagnosis.suspects[i].defect == row.defect) return i + 1;
  return std::nullopt;
}

// The same from the row's two boots in a kernel's serial form, each boot
// opened by a banner and ended by a power-down line; they share one store.
std::optional<std::size_t> diagnosed_serial_rank(const MatrixRow& row) {
  static const Manifest manifest = parse_manifest(default_manifest_text());
  const std::vector<std::string>& console = row.record.console;
  // The split point is clamped to the console's size. When the first boot took every line, only
  // one boot is passed.
  const std::size_t split = std::min(row.record.second_boot_at, console.size());
  std::vector<std::vector<std::string>> boots{{console.begin(), console.begin() + std::ptrdiff_t(split)}};
  if (split < console.size()) boots.emplace_back(console.begin() + std::ptrdiff_t(split), console.end());
  DiagnoseOptions one_store;
  one_store.same_store = true;
  const Diagnosis diagnosis = diagnose(serial_console(boots), manifest, one_store);
  for (std::size_t i = 0; i < diagnosis.suspects.size(); ++i)
    if (diagnosis.suspects[i].defect == row.defect) return i + 1;
  return std::nullopt;
}

// Per column: whether the verdict differs between the runs.
std::vector<bool> unstable_cells(const BootRecord& shown, const std::vector<BootRecord>& others) {
  // Sized by the shown run. A run with an error, or an erroring shown run, marks nothing, so
  // failures are not counted as instability.
  std::vector<bool> unstable(shown.holds.size(), false);
  for (const BootRecord& other : others) {
    if (!other.error.empty() || !shown.error.empty()) continue;
    for (std::size_t i = 0; i < unstable.size() && i < other.holds.size(); ++i)
      unstable[i] = unstable[i] || other.holds[i] != shown.holds[i];
  }
  return unstable;
}

std::string ordinal(std::size_t n) {
  // Numbers in the teens take "th": 11 gives 11th and 112 gives 112th, while 22 gives 22nd and 103
  // gives 103rd.
  const char* suffix = n % 100 / 10 == 1 ? "th" : n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
  return std::to_string(n) + suffix;
}

std::string diagnosed_text(const MatrixRow& row) {
  return row.diagnosed ? ordinal(*row.diagnosed) : std::string("not named");
}

std::string diagnosed_serial_text(const MatrixRow& row) {
  return row.diagnosed_serial ? ordinal(*row.diagnosed_serial) : std::string("not named");
}

std::vector<std::string> unstable_names(const std::vector<bool>& unstable, const std::vector<std::string>& columns) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < unstable.size() && i < columns.size(); ++i)
    if (unstable[i]) names.push_back(columns[i]);
  return names;
}

std::string load_text(const std::vector<LoadSpan>& load) {
  std::string text;
  for (const LoadSpan& span : load)
    text += (text.empty() ? "" : "; ") + (span.shard.empty() ? "" : "shard " + span.shard + ": ") + span.start +
            " at start, " + span.end + " at end";
  return text;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Each changed column's first problem under the defect, by program.
json changes(const MatrixRow& row, const std::vector<std::string>& columns) {
  // Keys are program names. A column that came to hold shows "holds"; any other changed column
  // shows its recorded problem.
  json changed = json::object();
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (row.changed[i]) changed[columns[i]] = row.record.holds[i] ? "holds" : row.record.problems[i];
  return changed;
}

std::vector<std::string> changed_names(const MatrixRow& row, const std::vector<std::string>& columns) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (row.changed[i]) names.push_back(columns[i]);
  return names;
}

// The programs that caught a defect, each one that notices it only as a
// side effect marked so.
std::string caught_by_text(const MatrixRow& row, const std::vector<std::string>& columns) {
  const DefectInfo& info = defect_info(row.defect);
  std::vector<std::string> names = changed_names(row, columns);
  for (std::string& name : names)
    if (std::find(info.side_effects.begin(), info.side_effects.end(), name) != info.side_effects.end())
      name += " (side effect)";
  return joined(names);
}

}  // namespace

// A row is caught when at least one column differs from the sound run; a row with an error is
// never caught, because compare marks none of its columns.
bool MatrixRow::caught() const { return std::find(changed.begin(), changed.end(), true) != changed.end(); }

// True when no column differed between the row's runs, which is always the case for a single run.
bool MatrixRow::steady() const { return std::find(unstable.begin(), unstable.end(), true) == unstable.end(); }

// The first three fields of /proc/loadavg, or an empty string where they cannot be read.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "";
  return one + " " + five + " " + fifteen;
}

bool Matrix::sound_holds() const { return boot_holds(sound); }

// Defects that no column caught, in row order.
std::vector<Defect> Matrix::gaps() const {
  std::vector<Defect> gaps;
  for (const MatrixRow& row : rows)
    if (!row.caught()) gaps.push_back(row.defect);
  return gaps;
}

// True only when every row changed all of its expected catchers and no row failed; a row with no
// expected catchers meets this trivially.
bool Matrix::expected_hold() const {
  return std::all_of(rows.begin(), rows.end(),
                     [](const MatrixRow& row) { return row.missed.empty() && row.record.error.empty(); });
}

// The second boot, on the store the first left, runs the programs whose
// run after a restart differs (keepsake), each judged by what its sheet says
// of that run; the first judges them as on a store of nothing.
Manifest matrix_manifest(const MatrixSettings& settings, bool second_boot) {
  // The second boot reads the kept-store manifest; both boots get the boot limit as their overall
  // time limit.
  Manifest manifest = parse_manifest(boot_manifest_text(second_boot ? StoreState::kept : StoreState::fresh));
  manifest.time_limit_seconds = settings.boot_limit_seconds;
  std::vector<ProgramEntry> kept;
  for (ProgramEntry& entry : manifest.programs) {
    // A program expected to end stopped gets one second more than the boot, so the boot's end
    // stops it first: with a 30-second boot it gets 31. Other programs are capped at
    // program_limit_seconds.
    bool keeps_running = entry.expect && entry.expect->end && entry.expect->end->kind == End::Kind::stopped;
    // Those expected to keep running are stopped when the boot ends.
    entry.settings.time_limit_seconds =
        keeps_running ? settings.boot_limit_seconds + 1
                      : std::min(entry.settings.time_limit_seconds, settings.program_limit_seconds);
    const Sheet* sheet = find_sheet(entry.program);
    bool restarts = sheet && sheet->after_restart;
    bool chosen = settings.programs.empty() || std::find(settings.programs.begin(), settings.programs.end(),
                                                         program_name(entry.program)) != settings.programs.end();
    // The first boot keeps every chosen program; the second keeps only chosen programs whose sheet
    // has an after_restart run. An empty settings.programs chooses all programs.
    if (chosen && (!second_boot || restarts)) kept.push_back(std::move(entry));
  }
  manifest.programs = std::move(kept);
  return manifest;
}

BootRecord run_configuration(const MatrixSettings& settings, const Defects& defects) {
  auto began = std::chrono::steady_clock::now();
  // Both manifests are built before any boot. The columns come from the first, so a second-boot
  // problem lands in that program's column with a "second boot: " prefix.
  const Manifest first = matrix_manifest(settings, false);
  const Manifest second = matrix_manifest(settings, true);
  const std::vector<std::string> columns = column_names(first);
  BootRecord record;
  record.holds.assign(columns.size(), true);
  record.problems.assign(columns.size(), "");

  // One store folder serves both boots, so the second boot starts on what the first one left.
  fs::path store = fresh_folder();
  SystemOptions options;
  options.runner = settings.runner;
  options.bin_dir = settings.bin_dir;
  options.data_dir = store.string();
  options.ticks_per_second = settings.ticks_per_second;
  options.defects = defects;
  try {
    judge_into(record, columns, run_system(first, options), "");
    // Marks where the second boot's console lines begin; diagnosed_serial_rank splits the console
    // there.
    record.second_boot_at = record.console.size();
    // There is no second boot when no chosen program has a run after a restart.
    if (!second.programs.empty()) judge_into(record, columns, run_system(second, options), "second boot: ");
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(store, ignored);
    throw;
  }
  std::error_code ignored;
  fs::remove_all(store, ignored);
  // Wall time of both boots, folder removal included.
  record.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return record;
}

std::vector<Defect> matrix_rows(const MatrixSettings& settings) {
  // Explicitly given defects replace the catalogue's full list.
  if (!settings.defects.empty()) return settings.defects;
  std::vector<Defect> rows;
  for (const DefectInfo& info : defect_catalogue()) rows.push_back(info.defect);
  return rows;
}

std::string boot_record_json(const BootRecord& record) { return record_json(record).dump(); }

BootRecord boot_record_from_json(const std::string& text) { return record_from(json::parse(text)); }

// Each row's first run is the one shown and compared; its other runs decide only stability. Only
// caught rows are passed to diagnose, so an uncaught row has no ranks.
Matrix assemble_matrix(std::vector<std::string> columns, BootRecord sound, unsigned sound_runs,
                       std::vector<BootRecord> sound_others, const std::vector<RowRuns>& rows, unsigned repeat) {
  Matrix matrix;
  matrix.columns = std::move(columns);
  matrix.sound = std::move(sound);
  matrix.sound_runs = sound_runs;
  matrix.sound_others = std::move(sound_others);
  matrix.sound_unstable = unstable_cells(matrix.sound, matrix.sound_others);
  matrix.repeat = repeat;
  for (const RowRuns& runs : rows) {
    // A row with no run cannot be compared, so it is rejected with an error.
    if (runs.runs.empty()) throw std::runtime_error("the row " + std::string(defect_info(runs.defect).name) + " has no run");
    MatrixRow row;
    row.defect = runs.defect;
    row.record = runs.runs.front();
    row.reruns.assign(runs.runs.begin() + 1, runs.runs.end());
    compare(row, matrix.sound, matrix.columns);
    row.unstable = unstable_cells(row.record, row.reruns);
    if (row.caught()) {
      row.diagnosed = diagnosed_rank(row);
      row.diagnosed_serial = diagnosed_serial_rank(row);
    }
    matrix.rows.push_back(std::move(row));
  }
  return matrix;
}

Matrix run_matrix(const MatrixSettings& settings) {
  const std::string load_at_start = load_average();
  // A repeat of 0 still runs each configuration once.
  const unsigned repeat = std::max(1u, settings.repeat);
  // Every configuration's runs, the sound kernel's first; a configuration's
  // runs are spread over the whole, so that each meets a different moment
  // of the machine's load.
  std::vector<Job> jobs;
  const std::vector<Defect> all = matrix_rows(settings);
  // Configuration 0 is the sound kernel. The defects follow in matrix_rows order, leaving out
  // those the shard does not own.
  std::vector<std::optional<Defect>> configurations{std::nullopt};
  for (std::size_t i = 0; i < all.size(); ++i)
    if (settings.shard.owns(i)) configurations.push_back(all[i]);
  // Jobs are ordered run by run, with every configuration inside each run, so job index = run ×
  // count + configuration, which runs_of relies on. With 3 configurations, run 1 of configuration
  // 2 is job 5.
  for (unsigned run = 0; run < repeat; ++run)
    for (const std::optional<Defect>& defect : configurations) jobs.push_back(Job{defect, 0, {}, run});

  fs::path folder = fresh_folder();
  std::map<pid_t, std::size_t> running;
  std::vector<BootRecord> records(jobs.size());
  std::size_t next = 0, done = 0;
  // At most this many children run at once; a jobs setting of 0 is read as 1.
  unsigned width = std::max(1u, settings.jobs);
  while (done < jobs.size()) {
    while (next < jobs.size() && running.size() < width) {
      // The job index also serves as the processor slot for pinning.
      running[start_job(settings, jobs[next], unsigned(next), folder)] = next;
      ++next;
    }
    int status = 0;
    // Waits for any child. An interrupted wait is retried, and a pid not started here is ignored.
    pid_t child = ::waitpid(-1, &status, 0);
    if (child < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("waitpid on the matrix configurations failed");
    }
    auto it = running.find(child);
    if (it == running.end()) continue;
    // Records are stored by job index, not in the order the children finish.
    records[it->second] = finish_job(jobs[it->second], status);
    ++done;
    if (settings.progress) settings.progress(jobs[it->second].defect, done, jobs.size());
    running.erase(it);
  }
  // Each configuration's records in the order of its runs.
  const std::size_t count = configurations.size();
  auto runs_of = [&](std::size_t configuration) {
    std::vector<BootRecord> runs;
    for (unsigned run = 0; run < repeat; ++run) runs.push_back(records[run * count + configuration]);
    return runs;
  };
  // A loaded machine can push a sound boot past its time limits: the first
  // sound run that holds is the one compared with, and while none does the
  // sound kernel runs again, up to kSoundRuns runs in all; the matrix says
  // which run it took. Every other run counts for its stability.
  std::vector<BootRecord> sound = runs_of(0);
  // Extra sound runs are numbered from repeat on, so their result files do not overwrite those of
  // the first runs.
  Job again{std::nullopt, 0, {}, repeat};
  // These runs happen one at a time, after all jobs are done; if repeat already reaches
  // kSoundRuns, none is added. Progress is reported with done unchanged.
  while (std::none_of(sound.begin(), sound.end(), boot_holds) && sound.size() < kSoundRuns) {
    pid_t child = start_job(settings, again, 0, folder);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    sound.push_back(finish_job(again, status));
    ++again.run;
    if (settings.progress) settings.progress(std::nullopt, done, jobs.size());
  }
  std::error_code ignored;
  // The result folder is removed only after the sound reruns, which also write their files there.
  fs::remove_all(folder, ignored);

  auto shown = std::find_if(sound.begin(), sound.end(), boot_holds);
  // With no holding run, the last run is shown. sound_runs is the shown run's 1-based position:
  // with repeat 2, both runs failing and a third that holds, sound_runs is 3 and runs 1 and 2 go
  // to sound_others.
  if (shown == sound.end()) shown = sound.end() - 1;
  const unsigned sound_runs = unsigned(shown - sound.begin()) + 1;
  BootRecord sound_shown = *shown;
  sound.erase(shown);

  std::vector<RowRuns> rows;
  // Rows start at configuration 1, skipping the sound kernel.
  for (std::size_t c = 1; c < count; ++c) rows.push_back(RowRuns{*configurations[c], runs_of(c)});
  Matrix matrix = assemble_matrix(column_names(matrix_manifest(settings, false)), std::move(sound_shown), sound_runs,
                                  std::move(sound), rows, repeat);
  // Adds one load span for this call; an empty shard text marks an unsharded run.
  matrix.load.push_back(LoadSpan{settings.shard.whole() ? "" : settings.shard.text(), load_at_start, load_average()});
  return matrix;
}

std::string matrix_json(const Matrix& matrix) {
  json rows = json::array();
  for (const MatrixRow& row : matrix.rows) {
    const DefectInfo& info = defect_info(row.defect);
    // runs counts the shown run plus its reruns. The ranks are null for uncaught rows and for rows
    // that diagnose did not name.
    rows.push_back(json{{"defect", info.name},
                        {"family", info.facility},
                        {"description", info.description},
                        {"expected_catchers", std::vector<std::string>(info.catchers.begin(), info.catchers.end())},
                        {"caught_by", changed_names(row, matrix.columns)},
                        {"side_effects", std::vector<std::string>(info.side_effects.begin(), info.side_effects.end())},
                        {"missed", row.missed},
                        {"unexpected", row.unexpected},
                        {"evidence", row.evidence},
                        {"diagnosed_rank", row.diagnosed ? json(*row.diagnosed) : json(nullptr)},
                        {"diagnosed_serial_rank", row.diagnosed_serial ? json(*row.diagnosed_serial) : json(nullptr)},
                        {"runs", 1 + row.reruns.size()},
                        {"unstable", unstable_names(row.unstable, matrix.columns)},
                        {"changes", changes(row, matrix.columns)},
                        {"error", row.record.error},
                        {"seconds", row.record.seconds}});
  }
  std::vector<std::string> gaps;
  for (Defect defect : matrix.gaps()) gaps.emplace_back(defect_info(defect).name);
  json sound{{"holds", matrix.sound_holds()}, {"error", matrix.sound.error}, {"seconds", matrix.sound.seconds},
             {"runs", matrix.sound_runs}, {"unstable", unstable_names(matrix.sound_unstable, matrix.columns)}};
  std::vector<std::string> failing;
  // The sound problems list only failing columns, each as "program: problem".
  for (std::size_t i = 0; i < matrix.columns.size() && i < matrix.sound.holds.size(); ++i)
    if (!matrix.sound.holds[i]) failing.push_back(matrix.columns[i] + ": " + matrix.sound.problems[i]);
  sound["problems"] = failing;
  json load = json::array();
  for (const LoadSpan& span : matrix.load) load.push_back(json{{"shard", span.shard}, {"start", span.start}, {"end", span.end}});
  return json{{"programs", matrix.columns}, {"sound", sound}, {"defects", rows}, {"gaps", gaps},
              {"expected_hold", matrix.expected_hold()}, {"repeat", matrix.repeat}, {"load", load}}
      .dump(2) + "\n";
}

std::string matrix_markdown(const Matrix& matrix) {
  std::ostringstream out;
  out << "Sound kernel: " << (matrix.sound_holds() ? "every verdict holds" : "VERDICTS FAIL")
      << (matrix.sound_runs > 1 ? " (on its run " + std::to_string(matrix.sound_runs) + ")" : "") << ".\n\n";
  out << "| defect | caught by | expected | diagnose names it | from a serial log | evidence (first differing marker) |\n"
         "|---|---|---|---|---|---|\n";
  for (const MatrixRow& row : matrix.rows) {
    const DefectInfo& info = defect_info(row.defect);
    std::vector<std::string> expected(info.catchers.begin(), info.catchers.end());
    std::string evidence = row.evidence;
    // Pipes in the evidence are escaped so they do not split the Markdown cell; at then skips the
    // two characters just written.
    for (std::size_t at = 0; (at = evidence.find('|', at)) != std::string::npos; at += 2) evidence.replace(at, 1, "\\|");
    out << "| `" << info.name << "` | " << (row.caught() ? caught_by_text(row, matrix.columns) : "**none (gap)**")
        << " | " << (expected.empty() ? "none meant to" : joined(expected))
        << (row.missed.empty() ? "" : " (missed: " + joined(row.missed) + ")") << " | "
        << (row.caught() ? diagnosed_text(row) : "") << " | " << (row.caught() ? diagnosed_serial_text(row) : "")
        << " | " << (evidence.empty() ? "" : "`" + evidence + "`") << " |\n";
  }
  out << "\nVerdicts changed, defects down and programs across (x: changed"
      << (matrix.repeat > 1 ? "; ?: differed between the " + std::to_string(matrix.repeat) + " runs" : "")
      << "):\n\n| defect |";
  for (std::size_t i = 0; i < matrix.columns.size(); ++i) out << " " << i + 1 << " |";
  out << "\n|---|";
  for (std::size_t i = 0; i < matrix.columns.size(); ++i) out << "---|";
  out << "\n";
  for (const MatrixRow& row : matrix.rows) {
    out << "| `" << defect_info(row.defect).name << "` |";
    // An unstable cell shows ? even where it also changed.
    for (std::size_t i = 0; i < row.changed.size(); ++i)
      out << (i < row.unstable.size() && row.unstable[i] ? " ? |" : row.changed[i] ? " x |" : "   |");
    out << "\n";
  }
  out << "\nPrograms: ";
  for (std::size_t i = 0; i < matrix.columns.size(); ++i) out << (i ? ", " : "") << i + 1 << " " << matrix.columns[i];
  out << ".\n\nGaps (caught by no program):";
  std::vector<Defect> gaps = matrix.gaps();
  if (gaps.empty()) out << " none.";
  out << "\n";
  for (Defect defect : gaps) {
    const DefectInfo& info = defect_info(defect);
    out << "\n- `" << info.name << "`: " << info.description << (info.gap.empty() ? "" : "; " + std::string(info.gap));
  }
  out << (gaps.empty() ? "" : "\n");
  return out.str();
}

std::string matrix_table(const Matrix& matrix) {
  std::ostringstream out;
  if (!matrix.load.empty())
    out << "Load average (1, 5, 15 minutes): " << load_text(matrix.load) << "; " << ::sysconf(_SC_NPROCESSORS_ONLN)
        << " processors here.\n";
  if (matrix.repeat > 1)
    out << "Each configuration ran " << matrix.repeat << " times; ? marks a verdict that differed between its runs.\n";
  if (!matrix.load.empty() || matrix.repeat > 1) out << "\n";
  // 12 is the length of "sound kernel", the table's first row name.
  std::size_t name_width = 12;
  for (const MatrixRow& row : matrix.rows) name_width = std::max(name_width, defect_info(row.defect).name.size());
  // Programs across as numbered columns, named below the table.
  out << std::string(name_width, ' ');
  for (std::size_t i = 0; i < matrix.columns.size(); ++i) {
    char number[24];
    // Each column header takes three characters, matching the three-character marks in the rows
    // below.
    std::snprintf(number, sizeof number, "%3zu", i + 1);
    out << number;
  }
  out << "\n";
  auto line = [&](const std::string& name, const std::vector<bool>& marks, const std::vector<bool>& unstable,
                  const std::string& tail) {
    out << name << std::string(name_width - std::min(name_width, name.size()), ' ');
    // An unstable column shows ? in place of x or a dot.
    for (std::size_t i = 0; i < marks.size(); ++i)
      out << (i < unstable.size() && unstable[i] ? "  ?" : marks[i] ? "  x" : "  .");
    out << "  " << tail << "\n";
  };
  auto unsteady = [&](const std::vector<bool>& unstable) {
    const std::vector<std::string> names = unstable_names(unstable, matrix.columns);
    return names.empty() ? std::string() : "UNSTABLE " + joined(names) + "; ";
  };
  std::vector<bool> sound_fails;
  for (bool holds : matrix.sound.holds) sound_fails.push_back(!holds);
  std::string runs = matrix.sound_runs > 1 ? " (run " + std::to_string(matrix.sound_runs) + ")" : "";
  // In the sound row, x marks a failing column rather than a change.
  line("sound kernel", sound_fails, matrix.sound_unstable,
       unsteady(matrix.sound_unstable) +
           (matrix.sound_holds() ? "every verdict holds" : "VERDICTS FAIL " + matrix.sound.error) + runs);
  for (const MatrixRow& row : matrix.rows) {
    std::string tail = row.caught() ? "diagnosed " + diagnosed_text(row) + ", from a serial log " +
                                          diagnosed_serial_text(row) + "; " + row.evidence
                                    : "GAP: caught by no program";
    if (!row.missed.empty()) tail = "MISSED by " + joined(row.missed) + "; " + tail;
    line(std::string(defect_info(row.defect).name), row.changed, row.unstable, unsteady(row.unstable) + tail);
  }
  out << "\n";
  // Programs are listed six to a line.
  for (std::size_t i = 0; i < matrix.columns.size(); ++i)
    out << (i ? (i % 6 ? "  " : "\n") : "") << i + 1 << " " << matrix.columns[i];
  out << "\n\nGaps of the suite:";
  std::vector<Defect> gaps = matrix.gaps();
  if (gaps.empty()) out << " none";
  for (Defect defect : gaps) out << "\n  " << defect_info(defect).name << ": " << defect_info(defect).gap;
  out << "\n";
  return out.str();
}

// A record with an error never holds; a record with no columns and no error does.
bool boot_holds(const BootRecord& record) {
  return record.error.empty() && std::all_of(record.holds.begin(), record.holds.end(), [](bool h) { return h; });
}

}  // namespace sim
