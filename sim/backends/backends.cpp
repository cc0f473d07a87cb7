#include "backends/backends.hpp"

#include <cstdlib>

#include "ptrace/runner.hpp"
#include "trap/runner.hpp"

namespace sim {

const std::vector<std::string>& runner_backends() {
  static const std::vector<std::string> names{"ptrace", "trap"};
  return names;
}

std::string default_backend() {
  const char* chosen = std::getenv("VELMORA_BACKEND");
  return chosen && *chosen ? chosen : "ptrace";
}

std::unique_ptr<Runner> make_runner(const std::string& backend, Kernel& kernel, std::string bin_dir,
                                    ProgramSettings child_settings, const Defects& defects) {
  if (backend == "ptrace") return std::make_unique<PtraceRunner>(kernel, std::move(bin_dir), child_settings, defects);
  if (backend == "trap") return std::make_unique<TrapRunner>(kernel, std::move(bin_dir), child_settings, defects);
  throw RunnerError("no backend named '" + backend + "' (known: ptrace, trap)");
}

}  // namespace sim
