// velmora-sim's own peak memory in the worst cases a program can make of
// it: four programs writing short lines without end (console flood), and
// two parents each starting children that write 2 MiB of lines and exit,
// one after another (spawn flood). Each case runs in a child process of its
// own, so each figure is that case's peak resident size alone.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "backends/backends.hpp"
#include "system/system.hpp"

namespace {

using namespace sim;

const std::string kTestBin = VELMORA_TEST_BIN_DIR;

struct Figures {
  long peak_kib = 0;
  long processes = 0;
};

// Runs the case in a child; its peak RSS (KiB) and the processes it made.
Figures measure(const std::function<long()>& run_case) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    long processes = run_case();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    Figures figures{usage.ru_maxrss, processes};
    ssize_t ignored = write(pipe_fds[1], &figures, sizeof figures);
    (void)ignored;
    _exit(0);
  }
  Figures figures;
  close(pipe_fds[1]);
  if (read(pipe_fds[0], &figures, sizeof figures) != sizeof figures) figures = {};
  waitpid(pid, nullptr, 0);
  return figures;
}

long run(const std::vector<std::string>& programs, double seconds, const std::string& bin_dir) {
  Manifest manifest;
  manifest.time_limit_seconds = seconds + 1;
  for (const std::string& program : programs) {
    ProgramSettings settings;
    settings.time_limit_seconds = seconds;
    manifest.programs.push_back(ProgramEntry{program, Profile::ordinary, false, settings, std::nullopt});
  }
  std::filesystem::path data = std::filesystem::temp_directory_path() / ("velmora-rss-" + std::to_string(getpid()));
  SystemOptions options;
  options.runner = backend_factory(default_backend());
  options.bin_dir = bin_dir;
  options.data_dir = data.string();
  options.console_sink = [](const ConsoleLine&) {};
  SystemRun result = run_system(manifest, options);
  std::filesystem::remove_all(data);
  return long(result.programs.size());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::stod(argv[1]) : 10;
  // spawn-flood finds its child in its /bin: a folder of links to the test images.
  std::filesystem::path bin = std::filesystem::temp_directory_path() / ("velmora-rss-bin-" + std::to_string(getpid()));
  std::filesystem::create_directories(bin);
  for (const char* name : {"spawn-flood", "console-burst", "console-flood"})
    std::filesystem::create_symlink(kTestBin + "/" + name, bin / name);

  Figures idle = measure([&] { return run({"console-burst"}, 1, bin.string()); });
  Figures console = measure([&] { return run({"console-flood", "console-flood", "console-flood", "console-flood"}, seconds, bin.string()); });
  Figures spawn = measure([&] { return run({"spawn-flood", "spawn-flood"}, seconds, bin.string()); });
  std::filesystem::remove_all(bin);

  std::printf("peak RSS of velmora-sim, %.0f s per flood\n", seconds);
  std::printf("  one program writing 2 MiB of lines:     %6ld KiB\n", idle.peak_kib);
  std::printf("  console flood (4 programs):             %6ld KiB\n", console.peak_kib);
  std::printf("  spawn flood (2 parents; %ld records kept): %6ld KiB\n", spawn.processes, spawn.peak_kib);
  return 0;
}
