#include "backends/backends.hpp"

#include <cstdlib>

#include "ptrace/runner.hpp"
#include "trap/runner.hpp"

namespace sim {

namespace {

template <typename Backend>
RunnerFactory factory_of(std::string name) {
  return {std::move(name), [](Kernel& kernel, std::string bin_dir, ProgramSettings child_settings) {
            return std::unique_ptr<Runner>(std::make_unique<Backend>(kernel, std::move(bin_dir), child_settings));
          }};
}

}  // namespace

const std::vector<std::string>& runner_backends() {
  static const std::vector<std::string> names{"ptrace", "trap"};
  return names;
}

std::string default_backend() {
  const char* chosen = std::getenv("VELMORA_BACKEND");
  return chosen && *chosen ? chosen : "ptrace";
}

RunnerFactory backend_factory(const std::string& backend) {
  if (backend == "ptrace") return factory_of<PtraceRunner>(backend);
  if (backend == "trap") return factory_of<TrapRunner>(backend);
  throw RunnerError("no backend named '" + backend + "' (known: ptrace, trap)");
}

}  // namespace sim
