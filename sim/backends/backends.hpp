// The runner backends by name: the one place that knows them all. Whatever
// runs programs (a system run, the fuzzer, the matrix) is handed a
// RunnerFactory made here and never names a backend itself.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "runner/runner.hpp"

namespace sim {

// The backends by name.
const std::vector<std::string>& runner_backends();

// The backend a run uses unless told otherwise: the environment's
// VELMORA_BACKEND when set (so that a whole test suite can be run under
// either), else trap: it holds every table and every defect as ptrace
// does, and is never slower, since it spins only while the machine has a
// CPU to spare (platform/contention.hpp) and otherwise waits as ptrace does.
std::string default_backend();

// A backend whose host program is not installed: a usage problem of the
// machine, not a runner failure.
class BackendMissing : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The factory of the named backend; throws RunnerError for an unknown name,
// BackendMissing when its host program is missing.
RunnerFactory backend_factory(const std::string& backend);

}  // namespace sim
