// velmora-sim diagnose: judges a console log of any kernel against the
// default boot's expectations and names the defects its markers point to,
// or says that none of the catalogue's does.
#include <iostream>
#include <memory>

#include "cli/common.hpp"
#include "defects/diagnose.hpp"

namespace sim::cli {

namespace {

// Everything the diagnose options write into, filled by the parser after add_diagnose_command has
// returned and read once by run_diagnose.
struct DiagnoseFlags {
  std::string log;
  std::string manifest_file;
  // The --prefix, --boot-separator, --boot-end, --whole, --same-store and --program options write
  // straight into this, and it goes unchanged to diagnose().
  DiagnoseOptions options;
  bool json = false;
  // Takes precedence over json when both flags are given.
  bool json_detail = false;
};

// Only help text for the footer; the exit status itself is whatever Diagnosis::status() answers in
// run_diagnose.
constexpr const char* kDiagnoseStatuses =
    "Exit status:\n"
    "  0  every judged program was seen to the end and holds\n"
    "  1  a program's markers differ from a sound kernel's\n"
    "  2  usage error, or the log or manifest could not be read (at most 16 MiB)\n"
    "  4  nothing differs, but the log does not show every judged program to its end\n"
    "     (cut short, a boot still running, programs it never names)\n"
    "  5  no line of the log could be read as a program's (empty, or a form it does not know: --prefix)\n";

int run_diagnose(const DiagnoseFlags& flags) {
  // A log that cannot be read throws here, before any manifest is parsed; main answers such an
  // exception with status 2.
  std::string text = read_file(flags.log);
  // An empty --manifest means the built-in system's manifest text; a given one is read with the
  // same bound as the log.
  Manifest manifest = parse_manifest(flags.manifest_file.empty() ? default_manifest_text() : read_file(flags.manifest_file));
  Diagnosis diagnosis;
  // An invalid_argument from diagnose() is rethrown as a UsageError, so main prints it with this
  // command's usage line and answers 2 instead of a plain error.
  try {
    diagnosis = diagnose(text, manifest, flags.options);
  } catch (const std::invalid_argument& error) {
    throw UsageError(error.what());
  }
  // --json-detail wins over --json; with neither, the plain-text description is printed.
  std::cout << (flags.json_detail ? diagnosis_detail_json(diagnosis)
                : flags.json      ? diagnosis_json(diagnosis)
                                  : describe_diagnosis(diagnosis));
  return diagnosis.status();
}

}  // namespace

Command add_diagnose_command(CLI::App& app) {
  // Shared with the run lambda so the options bound below still have somewhere to write after this
  // function returns.
  auto flags = std::make_shared<DiagnoseFlags>();
  CLI::App* command = app.add_subcommand(
      "diagnose", "judge a console log's markers and name the kernel defects they point to");
  command->add_option("CONSOLE-LOG", flags->log,
                      "the log (a file, a FIFO or <(command)), or - for standard input; at most 16 MiB")
      ->required();
  command->add_option("--manifest", flags->manifest_file, "JSON manifest (default: the built-in system)")
      ->check(input_file());
  command->add_option("--prefix", flags->options.prefix,
                      "regular expression matching a whole program line: group 1 the program, group 2 the text "
                      "(default: recognise \"[program] \", \"pid N (program): \", \"program: \" or none, "
                      "after any timestamp)");
  command->add_option("--boot-separator", flags->options.boot_separator,
                      "regular expression matching a line that begins a boot (default: common firmware, "
                      "loader and kernel banners)");
  command->add_option("--boot-end", flags->options.boot_end,
                      "regular expression matching a line that ends a boot (default: power-down, halt, "
                      "panic and velmora-sim boot's summary lines)");
  command->add_flag("--whole", flags->options.whole,
                    "the log shows each of its boots to its end: a program that stopped short was stopped");
  command->add_flag("--same-store", flags->options.same_store,
                    "the log's boots share one store: a boot after one that wrote keepsake's file must find it");
  // With the comma delimiter, "--program a,b" and "--program a --program b" both give the two
  // names a and b.
  command->add_option("--program", flags->options.programs, "judge only this program (repeat for more)")
      ->delimiter(',');
  command->add_flag("--json", flags->json,
                    "print {\"verdicts\": [{\"program\", \"verdict\", \"lines\"}], \"suspects\": [{\"defect\", "
                    "\"facility\", \"score\", \"evidence\"}], \"no_match\", \"facilities\"} as JSON instead");
  command->add_flag("--json-detail", flags->json_detail,
                    "print the JSON form with all the rest beside it (problems, ranks, partial matches, status, "
                    "coverage, boots, interleaved lines, notes)");
  command->footer(kDiagnoseStatuses);
  // The lambda holds its own copy of the shared pointer, keeping the flags alive until the command
  // runs.
  return {command, [flags] { return run_diagnose(*flags); }};
}

}  // namespace sim::cli
