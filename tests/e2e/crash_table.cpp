// Programs that break the rules: every exception and rule a program can
// break on its own (fault-probe, one row per way) ends it with its kind of
// fault, and flutter beside it still runs to its end.
#include <string>

#include "harness.hpp"
#include "model/calls.hpp"

namespace {

using e2e::Case;

// fault-probe picks its way to break the rules by its pid.
Case crash(sim::u64 which, const char* what, const char* end) {
  const std::string n = std::to_string(which);
  return Case{.name = "fault-probe " + n + ": " + what + " is a " + end,
              .programs = {{.program = e2e::image("fault-probe"), .console = "FAULT-PROBE " + n + "\n", .end = end},
                           {.program = "flutter", .console = "FLUTTER-START\n", .end = "exit 0"}},
              .inject = {e2e::every("fault-probe", sim::Call::getpid, which)}};
}

const Case kCases[] = {
    crash(0, "ud2", "invalid-opcode fault"),
    // Its own int3, not a planted breakpoint on a prevented instruction.
    crash(1, "int3", "breakpoint fault"),
    crash(2, "a divide by zero", "arithmetic fault"),
    crash(3, "a jump to a non-canonical address", "general-protection fault"),
    crash(4, "the trap flag", "debug fault"),
    // The kernel leaves _start no return address.
    crash(5, "a return from _start", "page fault at 0x0"),
    // The host's vsyscall page answers nothing.
    crash(6, "a call into the host's vsyscall page", "page fault at 0xffffffffff600400"),
    crash(7, "a store into its own code", "page fault"),
    crash(8, "a jump into its stack", "page fault"),
    crash(9, "cli", "general-protection fault"),
    crash(10, "in", "general-protection fault"),
    crash(11, "rdmsr", "general-protection fault"),
    crash(12, "a load from a non-canonical address", "general-protection fault"),
    crash(13, "a load from the kernel's half", "page fault"),
};

}  // namespace

int main(int argc, char** argv) { return e2e::table_main(kCases, argc, argv); }
