// The foundation programs under the stand-in kernel: each on its success
// path and on the platform edges it probes (stack size and guard, user-mode
// instruction prevention, pids, a kernel that returns from exit), plus the
// kernel's own robustness (garbage calls, spawn and wait, a program that
// never yields beside others). The processor's faults are crash_table.cpp's.
#include <string>

#include "harness.hpp"
#include "model/calls.hpp"

namespace {

using e2e::Case;
using e2e::image;
using sim::ERR_DENIED;
using sim::Injection;
using sim::Profile;

// The stack lies at a fixed place: its top page is page 0x6ffffffff.
constexpr const char* kCliffStart = "CLIFF-START page_base=30064771071\n";

// Builds the console text cliff-scout is expected to print: the start line, then one CLIFF-WROTE
// line per page from 0 up to pages-1. With 16 pages the last line is page=15; the top page is
// 0x6ffffffff, so the 16th page down is 0x6fffffff0, and the guard page below it starts at address
// 0x6ffffffef000, the fault the 16-page row expects. With one page the guard is page 0x6fffffffe,
// giving 0x6fffffffe000.
std::string cliff_lines(int pages) {
  std::string text = kCliffStart;
  for (int i = 0; i < pages; ++i) text += "CLIFF-WROTE page=" + std::to_string(i) + "\n";
  return text;
}

// The error codes are turned into decimal text once, so the spawn-probe rows can build their
// expected console lines by concatenation. Changing a code's value in the model changes these
// expected lines along with it.
const std::string kDenied = std::to_string(ERR_DENIED);
const std::string kNotFound = std::to_string(sim::ERR_NOT_FOUND);
const std::string kNoStatus = std::to_string(sim::ERR_NO_EXIT_STATUS);

// Each row runs one or more programs and checks each program's console text (or regex lines), how
// it ends, and optionally how many times it made each call. A count of 0, as for faultline's exit,
// expects that call never to be made. Settings change the platform for that program: time limit,
// stack pages, guard page, or instruction prevention (umip). Injections override a call's result.
// The getpid injections pick which instruction umip-probe tries (0 to 4 for the five, 99 for all
// of them). Injecting 0 for flutter's exit makes exit return, so the row expects the time limit to
// end it. The whirl-bounded pid 0xFFFFFFFFFFFFFFEF is 18446744073709551599 in decimal, the value
// its expected line prints. Rows that run several programs check that each program reaches its own
// end: treadmill is killed after its 1-second limit while whirl-bounded and flutter still exit 0.
const Case kCases[] = {
    {.name = "flutter: one yield, then exit 0",
     .programs = {{.program = "flutter", .console = "FLUTTER-START\n", .end = "exit 0",
                   .calls = {{"write", 1}, {"yield_now", 1}, {"exit", 1}}}}},
    {.name = "flutter: a kernel that returns from exit leaves it silent",
     .programs = {{.program = "flutter", .console = "FLUTTER-START\n", .end = "killed at time limit",
                   .settings = {.time_limit_seconds = 0.3}, .calls = {{"write", 1}, {"exit", 1}}}},
     .inject = {e2e::every("flutter", sim::Call::exit, 0)}},
    {.name = "faultline: page fault at 0x10 right after its marker",
     .programs = {{.program = "faultline", .console = "FAULTLINE-START\n", .end = "page fault at 0x10",
                   .calls = {{"write", 1}, {"exit", 0}}}}},

    {.name = "cliff-scout: 16-page stack faults on the guard below page 15",
     .programs = {{.program = "cliff-scout", .console = cliff_lines(16), .end = "page fault at 0x6ffffffef000"}}},
    {.name = "cliff-scout: one-page stack faults after page 0",
     .programs = {{.program = "cliff-scout", .console = cliff_lines(1), .end = "page fault at 0x6fffffffe000",
                   .settings = {.stack_pages = 1}}}},
    {.name = "cliff-scout: no guard within reach reports the leak",
     .programs = {{.program = "cliff-scout", .console = cliff_lines(19) + "CLIFF-LEAK no_fault_after=19\n",
                   .end = "exit 1", .settings = {.guard = false}}}},

    {.name = "armor-scout: SGDT prevented, first line only",
     .programs = {{.program = "armor-scout", .console = "ARMOR-SCOUT-SGDT\n", .end = "general-protection fault"}}},
    {.name = "armor-scout: SGDT allowed, the leak line with 16 hex digits",
     .programs = {{.program = "armor-scout", .end = "exit 1", .settings = {.umip = false},
                   .lines = {"ARMOR-SCOUT-SGDT", "ARMOR-LEAK-SGDT base=[0-9a-f]{16}"}}}},
    {.name = "umip-probe: SGDT prevented",
     .programs = {{.program = image("umip-probe"), .console = "UMIP-TRY sgdt\n", .end = "general-protection fault"}},
     .inject = {e2e::every("umip-probe", sim::Call::getpid, 0)}},
    {.name = "umip-probe: SIDT prevented",
     .programs = {{.program = image("umip-probe"), .console = "UMIP-TRY sidt\n", .end = "general-protection fault"}},
     .inject = {e2e::every("umip-probe", sim::Call::getpid, 1)}},
    {.name = "umip-probe: SLDT prevented",
     .programs = {{.program = image("umip-probe"), .console = "UMIP-TRY sldt\n", .end = "general-protection fault"}},
     .inject = {e2e::every("umip-probe", sim::Call::getpid, 2)}},
    {.name = "umip-probe: STR prevented",
     .programs = {{.program = image("umip-probe"), .console = "UMIP-TRY str\n", .end = "general-protection fault"}},
     .inject = {e2e::every("umip-probe", sim::Call::getpid, 3)}},
    {.name = "umip-probe: SMSW prevented",
     .programs = {{.program = image("umip-probe"), .console = "UMIP-TRY smsw\n", .end = "general-protection fault"}},
     .inject = {e2e::every("umip-probe", sim::Call::getpid, 4)}},
    {.name = "umip-probe: all five run with prevention off",
     .programs = {{.program = image("umip-probe"),
                   .console = "UMIP-TRY sgdt\nUMIP-RAN sgdt\nUMIP-TRY sidt\nUMIP-RAN sidt\nUMIP-TRY sldt\n"
                              "UMIP-RAN sldt\nUMIP-TRY str\nUMIP-RAN str\nUMIP-TRY smsw\nUMIP-RAN smsw\n",
                   .end = "exit 1", .settings = {.umip = false}}},
     .inject = {e2e::every("umip-probe", sim::Call::getpid, 99)}},

    {.name = "halt-trap: hlt is a general-protection fault after its line",
     .programs = {{.program = "halt-trap", .console = "RING3-GP-ATTEMPT\n", .end = "general-protection fault"}}},
    {.name = "whirl-bounded: its own pid",
     .programs = {{.program = "whirl-bounded", .console = "WHIRL-BOUNDED-OK pid={pid}\n", .end = "exit 0"}}},
    {.name = "whirl-bounded: pid 0",
     .programs = {{.program = "whirl-bounded", .console = "WHIRL-BOUNDED-OK pid=0\n", .end = "exit 0"}},
     .inject = {e2e::every("whirl-bounded", sim::Call::getpid, 0)}},
    {.name = "whirl-bounded: the largest success value as pid wraps without a panic",
     .programs = {{.program = "whirl-bounded", .console = "WHIRL-BOUNDED-OK pid=18446744073709551599\n",
                   .end = "exit 0"}},
     .inject = {e2e::every("whirl-bounded", sim::Call::getpid, 0xFFFFFFFFFFFFFFEF)}},
    {.name = "treadmill never yields, yet the others beside it finish",
     .programs = {{.program = "treadmill", .console = "", .end = "killed at time limit",
                   .settings = {.time_limit_seconds = 1}},
                  {.program = "whirl-bounded", .console = "WHIRL-BOUNDED-OK pid={pid}\n", .end = "exit 0"},
                  {.program = "flutter", .console = "FLUTTER-START\n", .end = "exit 0"}}},

    {.name = "hostile: garbage to every call number gets errors, and flutter beside it runs",
     .programs = {{.program = image("hostile"), .console = "HOSTILE-DONE\n", .end = "exit 0"},
                  {.program = "flutter", .console = "FLUTTER-START\n", .end = "exit 0"}}},
    {.name = "hostile: notices a kernel that accepts a page-0 buffer",
     .programs = {{.program = image("hostile"), .console = "HOSTILE-ACCEPTED call=0 case=0 result=0\n",
                   .end = "exit 1"}},
     .inject = {e2e::on_args("hostile", sim::Call::write, {0x10, 0x10, 0x10}, 0)}},

    {.name = "spawn-probe: wait blocks for the child's status, once; none for a fault",
     .programs = {{.program = image("spawn-probe"),
                   .console = "SPAWN-PROBE whirl=0\nSPAWN-PROBE faultline=" + kNoStatus +
                              "\nSPAWN-PROBE again=" + kNotFound + "\nSPAWN-PROBE self=" + kDenied +
                              "\nSPAWN-PROBE missing=" + kNotFound + "\n",
                   .end = "exit 0"}}},
    {.name = "spawn-probe: a sandboxed program may neither spawn nor wait",
     .programs = {{.program = image("spawn-probe"),
                   .console = "SPAWN-PROBE whirl=" + kDenied + "\nSPAWN-PROBE faultline=" + kDenied +
                              "\nSPAWN-PROBE again=" + kDenied + "\nSPAWN-PROBE self=" + kDenied +
                              "\nSPAWN-PROBE missing=" + kDenied + "\n",
                   .end = "exit 0", .profile = Profile::sandboxed}}},
};

}  // namespace

// Hands the whole table and the command-line arguments to the harness and returns its status as
// the process's exit code.
int main(int argc, char** argv) { return e2e::table_main(kCases, argc, argv); }
