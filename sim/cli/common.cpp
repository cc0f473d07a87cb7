#include "cli/common.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/input_file.hpp"
#include "model/scenario.hpp"

namespace sim::cli {

std::string default_bin_dir() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "bin";
  return (self.parent_path() / "bin").string();
}

std::string read_file(const std::string& path) { return read_regular_file(path); }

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

}  // namespace sim::cli
