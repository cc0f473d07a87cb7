// Hostile programs beside ordinary ones: garbage handles, channels, pids and
// kinds are answered with error codes, a program breaking a rule ends with
// its fault (every way of breaking one is a row of crash_table.cpp), and the
// ordinary programs beside them still end with their markers.
#include <string>

#include "harness.hpp"
#include "model/calls.hpp"

namespace {

using e2e::Case;
using e2e::image;
const e2e::Program kFlutter = {.program = "flutter", .console = "FLUTTER-START\n", .end = "exit 0"};

const Case kCases[] = {
    {.name = "hostile-handles: unknown channels, sockets, kinds, handles and pids are errors, none blocks",
     .programs = {{.program = image("hostile-handles"), .console = "HOSTILE-HANDLES-DONE\n", .end = "exit 0"},
                  kFlutter}},
    {.name = "every hostile image at once, the ordinary programs beside them end with their markers",
     .programs = {{.program = image("hostile"), .console = "HOSTILE-DONE\n", .end = "exit 0"},
                  {.program = image("hostile-handles"), .console = "HOSTILE-HANDLES-DONE\n", .end = "exit 0"},
                  {.program = image("fault-probe"), .console = "FAULT-PROBE 8\n", .end = "page fault"},
                  {.program = "halt-trap", .console = "RING3-GP-ATTEMPT\n", .end = "general-protection fault"},
                  kFlutter,
                  {.program = "whirl-bounded", .console = "WHIRL-BOUNDED-OK pid={pid}\n", .end = "exit 0"}},
     .inject = {e2e::every("fault-probe", sim::Call::getpid, 8)}},
};

}  // namespace

int main(int argc, char** argv) { return e2e::table_main(kCases, argc, argv); }
