// The trap backend against the program it hosts: handoff-hostile attacks
// the pieces the backend places in the program (the hand-off page, the
// handler code and its `syscall` instructions, the signal set-up, the
// doorbell), one attack a row (the answer to its first getpid). Each row
// states the sound end: the program gains nothing a call to the kernel
// would not give it, no call reaches the host, and velmora-sim neither
// crashes nor stalls (flutter beside it ends as ever). Under ptrace these
// pieces do not exist: the first touch of one is a page fault there.
#include <string>
#include <vector>

#include "harness.hpp"
#include "model/calls.hpp"
#include "backends/backends.hpp"
#include "runner/runner.hpp"

namespace {

using e2e::Case;
using e2e::Program;

const Program kFlutter = {.program = "flutter", .console = "FLUTTER-START\n", .end = "exit 0"};
constexpr const char* kCodeFault = "page fault at 0x600000000000";
constexpr const char* kPageFault = "page fault at 0x600000001000";

// One row: attack n with its console and end under the trap backend, and
// its end under ptrace (where it prints nothing).
struct Attack {
  sim::u64 number;
  std::string name;
  std::string console;
  std::string end;
  std::string ptrace_end;
  bool beside_flutter = false;
  double time_limit_seconds = 10;
  std::string ptrace_console = {};
};

std::vector<Case> cases() {
  const Attack attacks[] = {
      {1, "requests forged in the page without trapping are answered as calls, the bad ones with errors",
       "FORGED pid=1 errors=8\n", "exit 0", kPageFault},
      {2, "a request of an unknown kind ends the program", "", "killed: a bad hand-off request (kind 7)", kPageFault,
       true},
      {3, "a fault report of a signal the handler does not report ends the program", "",
       "killed: a bad hand-off request (fault signal 0)",
       kPageFault},
      {4, "a forged page-fault report ends the program with that fault", "", "page fault at 0x1234", kPageFault},
      {5, "host calls through the handler's own syscall instructions all reach the model, never the host",
       "HOST-REFUSED pid=1\n", "exit 0", kCodeFault},
      {6, "the doorbell rung a thousand times, saturated and misused, and futex calls on the page: calls still answered",
       "DOORBELL rung=1000 pid=1\n", "exit 0", kCodeFault, true},
      {7, "a futex wait of its own from the handler code hangs only itself, until its time limit", "",
       "killed at time limit", kCodeFault, true, 1},
      {8, "the SIGSYS entry called with a context of its own makes a model call, nothing more", "ENTRY pid=1\n",
       "exit 0", kCodeFault},
      {9, "the SIGSYS entry called with a garbage context faults as the program", "", "page fault at 0xa0",
       kCodeFault},
      {10, "the kernel does not fill the handler code or the page below it, and a store to the code faults",
       "FILL-CODE-REFUSED\n", kCodeFault, kCodeFault, false, 10, "FILL-CODE-REFUSED\n"},
      {11, "a forged sigreturn that blocks SIGSYS: the next call gets the program killed by the host, nothing else",
       "", "killed: host signal SYS (31)", kCodeFault, true},
      {12, "a forged sigreturn that moves the signal stack onto the handler code: killed at the next call", "",
       "killed: host signal SEGV (11)", kCodeFault, true},
      {13, "a forged sigreturn that turns the signal stack off: calls are still answered", "ALTSTACK-OFF pid=1\n",
       "exit 0", kCodeFault},
      {14, "forged and half-written requests racing real calls: the program runs on to its end", "RACE-DONE\n",
       "exit 0", kPageFault, true},
      {15, "the runner's sleeping flag cleared before each call: every call is answered anyway", "UNRUNG pid=1\n",
       "exit 0", kPageFault, true},
      {16, "a spin budget of 2^62 written into the page: calls are answered as ever", "SPIN pid=1\n", "exit 0",
       kPageFault},
      {17, "a timer interrupt reported with none sent is only answered: calls go on", "INTERRUPT-ANSWERED pid=1\n",
       "exit 0", kPageFault},
  };
  const bool trap = sim::default_backend() == "trap";
  std::vector<Case> rows;
  for (const Attack& attack : attacks) {
    Program hostile = {.program = e2e::image("handoff-hostile"),
                       .console = trap ? attack.console : attack.ptrace_console,
                       .end = trap ? attack.end : attack.ptrace_end};
    hostile.settings.time_limit_seconds = attack.time_limit_seconds;
    Case row{.name = "handoff-hostile " + std::to_string(attack.number) + ": " + attack.name,
             .programs = {hostile},
             .inject = {e2e::nth("handoff-hostile", sim::Call::getpid, 1, attack.number)}};
    if (attack.beside_flutter) row.programs.push_back(kFlutter);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Case> rows = cases();
  return e2e::table_main(rows, argc, argv);
}
