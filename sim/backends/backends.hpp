// The runner backends by name: the one place that knows them all. Whatever
// runs programs (a system run, the fuzzer) is handed a RunnerFactory made
// here and never names a backend itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runner/runner.hpp"

namespace sim {

// The backends by name.
const std::vector<std::string>& runner_backends();

// The backend a run uses unless told otherwise: the environment's
// VELMORA_BACKEND when set (so that a whole test suite can be run under
// either), else ptrace.
std::string default_backend();

// A runner of the named backend, carrying out the platform's share of the
// defects; throws RunnerError for an unknown name.
std::unique_ptr<Runner> make_runner(const std::string& backend, Kernel& kernel, std::string bin_dir,
                                    ProgramSettings child_settings = {}, const Defects& defects = {});

}  // namespace sim
