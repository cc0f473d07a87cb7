/*
 * Maps a backend name to a RunnerFactory whose callable builds that backend's Runner from a
 * kernel, a bin folder and child settings. The ptrace and trap factories share one template. The
 * qemu factory first looks up its host program and captures the path, so a missing program fails
 * when the factory is made, not when a program runs.
 */
#include "backends/backends.hpp"

#include <cstdlib>

#include "ptrace/runner.hpp"
#include "qemu/runner.hpp"
#include "trap/runner.hpp"

namespace sim {

namespace {

// The returned callable upcasts the new Backend to Runner, so every factory has the same signature
// whatever the backend type.
template <typename Backend>
RunnerFactory factory_of(std::string name) {
  return {std::move(name), [](Kernel& kernel, std::string bin_dir, ProgramSettings child_settings) {
            return std::unique_ptr<Runner>(std::make_unique<Backend>(kernel, std::move(bin_dir), child_settings));
          }};
}

}  // namespace

const std::vector<std::string>& runner_backends() {
  static const std::vector<std::string> names{"ptrace", "trap", "qemu"};
  return names;
}

std::string default_backend() {
  const char* chosen = std::getenv("VELMORA_BACKEND");
  // An empty VELMORA_BACKEND counts as unset.
  return chosen && *chosen ? chosen : "trap";
}

RunnerFactory backend_factory(const std::string& backend) {
  if (backend == "ptrace") return factory_of<PtraceRunner>(backend);
  if (backend == "trap") return factory_of<TrapRunner>(backend);
  if (backend == "qemu") {
    std::optional<std::string> qemu = find_qemu();
    if (!qemu)
      throw BackendMissing("--backend qemu needs qemu-system-x86_64 on PATH: install the Debian package qemu-system-x86");
    return {backend, [qemu = *qemu](Kernel& kernel, std::string bin_dir, ProgramSettings child_settings) {
              return std::unique_ptr<Runner>(
                  std::make_unique<QemuRunner>(kernel, std::move(bin_dir), child_settings, qemu));
            }};
  }
  throw RunnerError("no backend named '" + backend + "' (known: ptrace, trap, qemu)");
}

}  // namespace sim
