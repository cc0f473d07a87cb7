// Hostile programs beside ordinary ones: garbage handles, channels, pids,
// kinds and paths are answered with error codes, a program breaking a rule
// ends with its fault (every way of breaking one is a row of
// crash_table.cpp), and the ordinary programs beside them, up to the whole
// default system, still end with their markers.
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
    // fault-probe 12 is a non-canonical load.
    {.name = "every hostile image beside the whole default system: each ends as it must, every verdict holds",
     .programs = {{.program = image("hostile"), .console = "HOSTILE-DONE\n", .end = "exit 0"},
                  {.program = image("hostile-handles"), .console = "HOSTILE-HANDLES-DONE\n", .end = "exit 0"},
                  {.program = image("hostile-paths"), .console = "HOSTILE-PATHS-DONE\n", .end = "exit 0"},
                  {.program = image("fault-probe"), .console = "FAULT-PROBE 12\n", .end = "general-protection fault"}},
     .inject = {e2e::every("fault-probe", sim::Call::getpid, 12)},
     .beside_default_system = true,
     // Metronome's liveness lines every 0.2 s: the boot ends once the
     // supervisor has given up on the services that keep ending.
     .ticks_per_second = 1000},
};

}  // namespace

int main(int argc, char** argv) { return e2e::table_main(kCases, argc, argv); }
