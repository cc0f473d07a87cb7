#include "platform/faults.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>

namespace sim {

namespace {

std::string host_signal(int signal) {
  const char* name = sigabbrev_np(signal);
  return std::string("host signal ") + (name ? name : "?") + " (" + std::to_string(signal) + ")";
}

}  // namespace

End fault_end(const FaultReport& fault, const std::vector<std::uint64_t>& breakpoints) {
  // Sent by a host process (kill, sigqueue, tgkill: si_code SI_USER or
  // below), not raised by the program's own instruction: its address field
  // holds the sender's pid, never a fault address.
  if (fault.code <= 0) return End{End::Kind::killed, 0, host_signal(fault.signal)};
  switch (fault.signal) {
    case SIGSEGV:
      // The kernel's own SIGSEGV (SI_KERNEL) carries no address: a
      // general-protection fault (hlt, a non-canonical address).
      if (fault.code == SI_KERNEL) return End::gp_fault();
      // A fetch of a prevented instruction from a page prevention left
      // without execute right (it holds only data): the processor's
      // prevention would have faulted on the instruction.
      if (fault.address == fault.rip &&
          std::find(breakpoints.begin(), breakpoints.end(), fault.address) != breakpoints.end())
        return End::gp_fault();
      return End::page_fault(fault.address);
    case SIGBUS: return End::gp_fault();
    case SIGTRAP: {
      // int3 (planted or the program's own) reports SI_KERNEL and leaves
      // rip after itself; anything else is a debug trap (the trap flag).
      if (fault.code != SI_KERNEL) return End{End::Kind::cpu_fault, 0, "debug"};
      bool planted = false;
      for (std::uint64_t address : breakpoints) planted = planted || address == fault.rip - 1;
      return planted ? End::gp_fault() : End{End::Kind::cpu_fault, 0, "breakpoint"};
    }
    case SIGILL: return End{End::Kind::cpu_fault, 0, "invalid-opcode"};
    // A call into the host's vsyscall page (see ptrace/tracee.cpp).
    case SIGSYS: return End::page_fault(fault.address);
    case SIGFPE: return End{End::Kind::cpu_fault, 0, "arithmetic"};
    default: return End{End::Kind::killed, 0, host_signal(fault.signal)};
  }
}

End ended_by_host(int wait_status) {
  if (WIFEXITED(wait_status)) return End{End::Kind::killed, 0, "host exit " + std::to_string(WEXITSTATUS(wait_status))};
  if (WIFSTOPPED(wait_status)) return End{End::Kind::killed, 0, host_signal(WSTOPSIG(wait_status))};
  return End{End::Kind::killed, 0, host_signal(WTERMSIG(wait_status))};
}

}  // namespace sim
