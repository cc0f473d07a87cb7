// velmora-sim: the stand-in kernel. `run` starts programs and reports how
// each ended; `boot` boots the system of a manifest and judges every
// program against what the manifest expects of it.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "fuzz/fuzz.hpp"
#include "model/scenario.hpp"
#include "ptrace/elf_image.hpp"
#include "system/system.hpp"

namespace {

using namespace sim;

struct CommonFlags {
  std::string bin_dir;
  std::string scenario_file;
  std::string data_dir;
  bool trace = false;
  bool stats = false;
  u64 ticks_per_second = kDefaultTicksPerSecond;
  std::uint16_t net_echo_port = 0;  // 0: the simulated echo peer
};

// Images live beside the executable: <build>/velmora-sim and <build>/bin/.
std::string default_bin_dir() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "bin";
  return (self.parent_path() / "bin").string();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void add_common(CLI::App& command, CommonFlags& flags) {
  command.add_option("--bin-dir", flags.bin_dir, "folder of the system's program images")
      ->check(CLI::ExistingDirectory);
  command.add_option("--scenario", flags.scenario_file, "JSON file of injected answers")->check(CLI::ExistingFile);
  command.add_option("--data-dir", flags.data_dir,
                     "host folder that keeps the store's /data across runs (default: " +
                         sim::default_data_dir().string() + ")");
  command.add_option("--net-echo-port", flags.net_echo_port,
                     "forward the echo peer's datagrams to a UDP echo server on 127.0.0.1 at this port")
      ->check(CLI::Range(1, 65535));
  command.add_flag("--trace", flags.trace, "print every call with its arguments and result (on stderr)");
  command.add_flag("--stats", flags.stats, "print calls, stack high-water mark and run time per program");
  command.add_option("--ticks-per-second", flags.ticks_per_second, "rate of uptime_ticks")
      ->check(CLI::Range(u64{1}, u64{1'000'000'000}));
}

SystemOptions options_from(const CommonFlags& flags, const ProgramSettings& settings) {
  SystemOptions options;
  options.bin_dir = flags.bin_dir.empty() ? default_bin_dir() : flags.bin_dir;
  options.child_settings = settings;
  options.data_dir = flags.data_dir;
  options.ticks_per_second = flags.ticks_per_second;
  if (flags.net_echo_port != 0) options.network = NetworkSettings{true, flags.net_echo_port};
  options.trace = flags.trace ? &std::cerr : nullptr;
  if (!flags.scenario_file.empty()) options.scenario = parse_scenario(read_file(flags.scenario_file));
  options.console_sink = [](const ConsoleLine& line) { std::cout << tagged(line) << "\n" << std::flush; };
  return options;
}

int run_command(const std::vector<std::string>& programs, const CommonFlags& flags,
                const ProgramSettings& settings, const std::string& profile_text) {
  auto profile = parse_profile(profile_text);
  if (!profile || *profile == Profile::child) throw std::runtime_error("unknown profile " + profile_text);
  Manifest manifest;
  manifest.time_limit_seconds = settings.time_limit_seconds + 1;
  for (const std::string& program : programs)
    manifest.programs.push_back(ProgramEntry{program, *profile, false, settings, std::nullopt});
  SystemRun run = run_system(manifest, options_from(flags, settings));
  for (const ProgramOutcome& outcome : run.programs) {
    std::cout << outcome.process.name << " (pid " << outcome.process.pid << "): ";
    if (!outcome.start_error.empty())
      std::cout << "not started: " << outcome.start_error << "\n";
    else
      std::cout << outcome.process.end.describe() << "\n";
  }
  if (flags.stats) print_stats(std::cout, run);
  for (const ProgramOutcome& outcome : run.programs)
    if (!outcome.start_error.empty()) return 1;
  return 0;
}

int boot_command(const std::string& manifest_file, const CommonFlags& flags) {
  std::string text = manifest_file.empty() ? default_manifest_text() : read_file(manifest_file);
  Manifest manifest = parse_manifest(text);
  SystemRun run = run_system(manifest, options_from(flags, ProgramSettings{}));
  std::cout << "\n";
  print_verdicts(std::cout, run);
  std::cout << "\n";
  print_supervisor_log(std::cout, run);
  if (flags.stats) {
    std::cout << "\n";
    print_stats(std::cout, run);
  }
  return run.all_hold() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"velmora-sim: runs velmora program images on a stand-in kernel"};
  app.require_subcommand(1);

  CommonFlags run_flags;
  ProgramSettings settings;
  std::vector<std::string> programs;
  std::string profile = "ordinary";
  bool no_guard = false, no_umip = false;
  CLI::App* run = app.add_subcommand("run", "start programs (names in the bin folder, or paths) and report their ends");
  run->add_option("program", programs, "programs to start together")->required();
  add_common(*run, run_flags);
  run->add_option("--stack-pages", settings.stack_pages, "mapped stack pages")->check(CLI::Range(u64{1}, u64{4096}));
  run->add_flag("--no-guard", no_guard, "no guard page: map plenty of pages below the stack instead");
  run->add_flag("--no-umip", no_umip, "let SGDT, SIDT, SLDT, STR and SMSW run");
  run->add_option("--time-limit", settings.time_limit_seconds, "seconds each program may run")
      ->check(CLI::Range(0.001, 86400.0));
  run->add_option("--profile", profile, "rights profile of the programs (ordinary, sandboxed, ...)");

  CommonFlags boot_flags;
  std::string manifest_file;
  CLI::App* boot = app.add_subcommand("boot", "boot a system manifest and judge every program");
  boot->add_option("--manifest", manifest_file, "JSON manifest (default: the built-in system)")
      ->check(CLI::ExistingFile);
  add_common(*boot, boot_flags);

  sim::fuzz::FuzzOptions fuzz_options;
  u64 fuzz_run = 0;
  CLI::App* fuzz = app.add_subcommand("fuzz", "run programs against seeded random kernel answers and judge every run");
  fuzz->add_option("program", fuzz_options.programs, "programs to fuzz (default: all 21)");
  fuzz->add_option("--seed", fuzz_options.seed, "seed of every run's answers");
  fuzz->add_option("--runs", fuzz_options.runs, "runs per program")->check(CLI::Range(u64{1}, u64{10'000'000}));
  CLI::Option* fuzz_run_option = fuzz->add_option("--run", fuzz_run, "replay only this run, with its calls");
  fuzz->add_option("--calls", fuzz_options.call_budget, "calls a run may make before it is stopped")
      ->check(CLI::Range(u64{1}, u64{100'000'000}));
  fuzz->add_option("--time-limit", fuzz_options.time_limit_seconds, "seconds each run may take")
      ->check(CLI::Range(0.01, 3600.0));
  fuzz->add_option("--bin-dir", fuzz_options.bin_dir, "folder of the program images")->check(CLI::ExistingDirectory);
  fuzz->add_flag("--verbose", fuzz_options.show_every_run, "one line per run");

  CLI11_PARSE(app, argc, argv);
  if (fuzz->parsed()) {
    if (fuzz_options.bin_dir.empty()) fuzz_options.bin_dir = default_bin_dir();
    if (*fuzz_run_option) {
      fuzz_options.only_run = fuzz_run;
      fuzz_options.show_every_run = true;
    }
    try {
      return sim::fuzz::run_fuzz(fuzz_options, std::cout) == 0 ? 0 : 1;
    } catch (const std::exception& error) {
      std::cerr << "velmora-sim: " << error.what() << "\n";
      return 2;
    }
  }
  settings.guard = !no_guard;
  settings.umip = !no_umip;
  try {
    if (run->parsed()) return run_command(programs, run_flags, settings, profile);
    return boot_command(manifest_file, boot_flags);
  } catch (const ScenarioError& error) {
    std::cerr << "velmora-sim: " << error.what() << "\n";
    return 2;
  } catch (const ManifestError& error) {
    std::cerr << "velmora-sim: " << error.what() << "\n";
    return 2;
  } catch (const RunnerError& error) {
    std::cerr << "velmora-sim: runner failure: " << error.what() << "\n";
    return 3;
  } catch (const std::exception& error) {
    std::cerr << "velmora-sim: " << error.what() << "\n";
    return 2;
  }
}
