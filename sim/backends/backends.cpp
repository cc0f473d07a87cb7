#include "backends/backends.hpp"

#include <cstdlib>

#include "ptrace/runner.hpp"
#include "qemu/runner.hpp"
#include "trap/runner.hpp"

namespace sim {

const std::vector<std::string>& runner_backends() {
  static const std::vector<std::string> names{"ptrace", "trap", "qemu"};
  return names;
}

std::string default_backend() {
  const char* chosen = std::getenv("VELMORA_BACKEND");
  return chosen && *chosen ? chosen : "ptrace";
}

std::unique_ptr<Runner> make_runner(const std::string& backend, Kernel& kernel, std::string bin_dir,
                                    ProgramSettings child_settings) {
  if (backend == "ptrace") return std::make_unique<PtraceRunner>(kernel, std::move(bin_dir), child_settings);
  if (backend == "trap") return std::make_unique<TrapRunner>(kernel, std::move(bin_dir), child_settings);
  if (backend == "qemu") {
    std::optional<std::string> qemu = find_qemu();
    if (!qemu) throw BackendMissing("--backend qemu needs qemu-system-x86_64 on PATH: install the Debian package qemu-system-x86");
    return std::make_unique<QemuRunner>(kernel, std::move(bin_dir), child_settings, *qemu);
  }
  throw RunnerError("no backend named '" + backend + "' (known: ptrace, trap, qemu)");
}

}  // namespace sim
