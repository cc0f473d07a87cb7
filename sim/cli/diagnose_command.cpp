// velmora-sim diagnose: judges a console transcript of any kernel against the
// default boot's expectations and names the defects its markers point to.
#include <iostream>
#include <memory>

#include "cli/common.hpp"
#include "defects/diagnose.hpp"

namespace sim::cli {

namespace {

struct DiagnoseFlags {
  std::string log;
  std::string manifest_file;
  std::string prefix{kOurPrefix};
};

int run_diagnose(const DiagnoseFlags& flags) {
  std::string text = read_file(flags.log);
  Manifest manifest = parse_manifest(flags.manifest_file.empty() ? default_manifest_text() : read_file(flags.manifest_file));
  Diagnosis diagnosis = diagnose(text, manifest, flags.prefix);
  std::cout << describe_diagnosis(diagnosis);
  bool holds = std::all_of(diagnosis.programs.begin(), diagnosis.programs.end(),
                           [](const ProgramJudgement& judgement) { return judgement.holds; });
  return holds && diagnosis.suspects.empty() ? 0 : 1;
}

}  // namespace

Command add_diagnose_command(CLI::App& app) {
  auto flags = std::make_shared<DiagnoseFlags>();
  CLI::App* command = app.add_subcommand(
      "diagnose", "judge a console transcript's markers and name the kernel defects they point to");
  command->footer(
      "Exit status:\n"
      "  0  every program's markers hold and no defect is suspected\n"
      "  1  a program's markers differ, or a defect is suspected\n"
      "  2  usage error, or the log or manifest cannot be read (at most 16 MiB); nothing judged\n");
  command->add_option("CONSOLE-LOG", flags->log,
                      "the transcript (a file, a FIFO or <(command)), or - for standard input; at most 16 MiB")
      ->required();
  command->add_option("--manifest", flags->manifest_file, "JSON manifest (default: the built-in system)")
      ->check(input_file());
  command->add_option("--prefix", flags->prefix,
                      "regular expression matching a whole program line: group 1 the program, group 2 the text "
                      "(default: \"[program] text\")");
  return {command, [flags] { return run_diagnose(*flags); }};
}

}  // namespace sim::cli
