// velmora-sim diagnose: judges a console transcript of any kernel against the
// default boot's expectations and names the defects its markers point to.
#include <iostream>
#include <iterator>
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
  std::string text;
  if (flags.log == "-") text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  else text = read_file(flags.log);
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
  command->add_option("CONSOLE-LOG", flags->log, "the transcript, or - for standard input")->required();
  command->add_option("--manifest", flags->manifest_file, "JSON manifest (default: the built-in system)")
      ->check(CLI::ExistingFile);
  command->add_option("--prefix", flags->prefix,
                      "regular expression matching a whole program line: group 1 the program, group 2 the text "
                      "(default: \"[program] text\")");
  return {command, [flags] { return run_diagnose(*flags); }};
}

}  // namespace sim::cli
