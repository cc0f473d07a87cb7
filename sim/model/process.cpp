/*
 * Turns an End into the short text that reports how a process ended, adding the exit status, the
 * fault address in hex or the what text as its kind needs.
 */
#include "model/process.hpp"

#include "model/text.hpp"

namespace sim {

std::string End::describe() const {
  switch (kind) {
    case Kind::running: return "running";
    case Kind::exited: return "exit " + std::to_string(value);
    case Kind::page_fault: return "page fault at " + hex(value);
    case Kind::gp_fault: return "general-protection fault";
    case Kind::cpu_fault: return what + " fault";
    case Kind::time_limit: return "killed at time limit";
    case Kind::stopped: return "still running";
    case Kind::killed: return "killed: " + what;
    case Kind::not_started: return "not started: " + what;
  }
  // Reached only for a value outside the enumerators, since every case returns.
  return "?";
}

}  // namespace sim
