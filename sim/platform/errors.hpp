// The runner's own failures, apart from a program's misbehaviour.
#pragma once

#include <stdexcept>

namespace sim {

// The runner lost track of a process or the host refused it something: the
// runner's failure, never a program's misbehaviour.
class RunnerError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace sim
