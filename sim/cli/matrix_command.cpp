// velmora-sim matrix: the system booted on the sound kernel and once per
// defect; which programs catch which defect, and the gaps of the suite.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>

#include "cli/common.hpp"
#include "defects/matrix.hpp"
#include "defects/matrix_shard.hpp"

namespace sim::cli {

namespace {

// The matrix subcommand's parsed flags; settings already holds jobs, repeat, ticks per second and
// the two limits, and matrix() adds the runner, bin folder, defects and shard to a copy.
struct MatrixFlags {
  std::string bin_dir;
  std::vector<std::string> defects;
  std::string json_file;
  std::string markdown_file;
  std::string transcripts;
  std::string backend = default_backend();
  std::string shard;
  MatrixSettings settings;
};

// Writes text as bytes; a file that cannot be opened or written throws, which main answers with
// status 2 even though the boots have already run.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  if (!out || !(out << text)) throw std::runtime_error("cannot write " + path);
}

int matrix(MatrixFlags& flags) {
  // A copy, so the parsed flags stay as they were while the runner, folder, defects and shard are
  // added.
  MatrixSettings settings = flags.settings;
  settings.runner = backend_factory(flags.backend);
  settings.bin_dir = flags.bin_dir.empty() ? default_bin_dir() : flags.bin_dir;
  // Called only for its check: a name the catalogue lacks throws a UsageError here, so the
  // dereference of defect_by_name on the next line only sees known names.
  defects_by_names(flags.defects);  // a misspelt name is a usage error, with a suggestion
  for (const std::string& name : flags.defects) settings.defects.push_back(*defect_by_name(name));
  settings.shard = shard_option(flags.shard);
  // Progress on standard error: one line rewritten on a terminal, a line
  // per configuration elsewhere.
  const bool terminal = ::isatty(STDERR_FILENO);
  // Called per configuration; an empty defect means the sound kernel. On a terminal "\r" and
  // "\033[K" rewrite one line, e.g. "[3/12] sound kernel"; elsewhere each call ends its own line.
  settings.progress = [terminal](std::optional<Defect> defect, std::size_t done, std::size_t total) {
    std::cerr << (terminal ? "\r" : "") << "[" << done << "/" << total << "] "
              << (defect ? std::string(defect_info(*defect).name) : std::string("sound kernel"))
              << (terminal ? "\033[K" : "\n") << std::flush;
  };
  Matrix result = run_matrix(settings);
  // Clears the last progress line so the table on standard output starts on a clean screen line.
  if (terminal) std::cerr << "\r\033[K";
  // This JSON is the shard form carrying the settings, for merge; report_matrix below gets an
  // empty JSON path so it does not overwrite it.
  if (!flags.json_file.empty()) write_file(flags.json_file, matrix_shard_json(result, settings));
  if (!flags.transcripts.empty()) {
    // The sound kernel's console goes to sound.log and each defect's to <defect>.log, every line
    // ending in a newline; the folder must already exist.
    write_file(flags.transcripts + "/sound.log", [&] {
      std::string text;
      for (const std::string& line : result.sound.console) text += line + "\n";
      return text;
    }());
    for (const MatrixRow& row : result.rows) {
      std::string text;
      for (const std::string& line : row.record.console) text += line + "\n";
      write_file(flags.transcripts + "/" + std::string(defect_info(row.defect).name) + ".log", text);
    }
  }
  // The exit status comes from report_matrix, the same judge merge uses.
  return report_matrix(result, "", flags.markdown_file);
}

}  // namespace

// The table and the files are written before any verdict, so they exist even when the answer is 1;
// a sound kernel that does not hold is reported ahead of any escaped defect.
int report_matrix(const Matrix& result, const std::string& json_file, const std::string& markdown_file) {
  std::cout << matrix_table(result);
  if (!json_file.empty()) write_file(json_file, matrix_json(result));
  if (!markdown_file.empty()) write_file(markdown_file, matrix_markdown(result));
  if (!result.sound_holds()) {
    std::cerr << "velmora-sim: the sound kernel does not hold\n";
    return 1;
  }
  if (!result.expected_hold()) {
    std::cerr << "velmora-sim: a defect escaped a program meant to catch it\n";
    return 1;
  }
  return 0;
}

Command add_matrix_command(CLI::App& app) {
  // Shared with the run lambda so the options bound below outlive this function.
  auto flags = std::make_shared<MatrixFlags>();
  CLI::App* command = app.add_subcommand(
      "matrix", "boot the system on the sound kernel and under each defect; show which programs catch which");
  command->footer(
      "Exit status:\n"
      "  0  the sound kernel holds and every defect is caught by a program meant to catch it\n"
      "  1  the sound kernel does not hold, or a defect escaped a program meant to catch it\n"
      "  2  usage error; nothing ran\n"
      "  3  the runner failed (a host error, not a program's)\n");
  command->add_option("--bin-dir", flags->bin_dir, "folder of the system's program images")
      ->check(CLI::ExistingDirectory);
  command->add_option("--defect", flags->defects, "only this defect (several allowed; default: the whole catalogue)")
      ->allow_extra_args(false);
  command->add_option("--json", flags->json_file,
                      "write the matrix as JSON to this file, with every configuration's record (for merge)");
  command->add_option("--markdown", flags->markdown_file, "write the matrix as Markdown to this file");
  command->add_option("--transcripts", flags->transcripts, "write each configuration's console to DIR/<defect>.log")
      ->check(CLI::ExistingDirectory);
  add_backend_option(*command, flags->backend);
  add_shard_option(*command, flags->shard);
  // At most 64 configurations at once; --repeat is bounded to 1 through 100 the same way.
  command->add_option("--jobs", flags->settings.jobs, "configurations run at once")->check(CLI::Range(1, 64));
  command->add_option("--repeat", flags->settings.repeat,
                      "run each configuration this many times and mark (?) the verdicts that differ between runs")
      ->check(CLI::Range(1, 100));
  command->add_option("--ticks-per-second", flags->settings.ticks_per_second, "rate of uptime_ticks")
      ->check(CLI::Range(u64{1}, u64{1'000'000'000}));
  // Any positive number of seconds, fractions included.
  command->add_option("--boot-limit", flags->settings.boot_limit_seconds, "seconds each boot may take")
      ->check(CLI::PositiveNumber);
  command->add_option("--program-limit", flags->settings.program_limit_seconds,
                      "seconds each program expected to end may run")
      ->check(CLI::PositiveNumber);
  return {command, [flags] { return matrix(*flags); }};
}

}  // namespace sim::cli
