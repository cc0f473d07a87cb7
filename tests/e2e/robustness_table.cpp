// Hostile programs beside ordinary ones: garbage handles, channels, pids,
// kinds and paths are answered with error codes, a program breaking a rule
// ends with its fault (every way of breaking one is a row of
// crash_table.cpp), images that cannot be run safely are refused as their
// own end, a host signal ends one program alone, and the ordinary programs
// beside them, up to the whole default system, still end with their markers.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "harness.hpp"
#include "model/calls.hpp"

namespace {

using e2e::Case;
using e2e::image;
const e2e::Program kFlutter = {.program = "flutter", .console = "FLUTTER-START\n", .end = "exit 0"};

// A sparse file far over the store's file limit, planted where keepsake
// reads: refused unread with ERR_IO (printed as its unsigned value), never
// taken for "not found" and never overwritten.
constexpr std::uintmax_t kPlantedSize = std::uintmax_t{64} << 30;
void plant_huge_note(const e2e::DataDir& dir) {
  std::ofstream{dir / "user-note"};
  std::filesystem::resize_file(dir / "user-note", kPlantedSize);
}
std::vector<std::string> huge_note_untouched(const e2e::DataDir& dir) {
  if (std::filesystem::file_size(dir / "user-note") == kPlantedSize) return {};
  return {"user-note was changed"};
}

// User CPU time of a process in clock ticks (0 when gone).
long user_ticks(const std::filesystem::path& proc) {
  std::ifstream stat(proc / "stat");
  std::string field;
  for (int i = 0; i < 14 && stat >> field; ++i) {
  }
  return stat ? std::atol(field.c_str()) : 0;
}

// A host signal from outside to the traced program of that name, sent once
// it runs its own code (a child of this process with that command name
// that has spent user time: past its set-up, which a signal would end as a
// start failure instead; the image's template, which never runs, has the
// same name and parent).
void signal_when_running(std::string name, int signal) {
  std::thread([name, signal] {
    for (int tries = 0; tries < 3000; ++tries) {
      std::error_code error;
      for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        std::ifstream stat(it->path() / "stat");
        std::string pid, comm, state;
        pid_t parent = 0;
        if (!(stat >> pid >> comm >> state >> parent) || parent != getpid() || comm != "(" + name + ")") continue;
        if (user_ticks(it->path()) < 3) continue;
        kill(std::stoi(pid), signal);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }).detach();
}

// What umip-forms prints: its forms' results and flags as the processor
// computes them (taken with prevention off).
constexpr const char* kUmipForms =
    "UMIP-FORMS 1122334400abcdef 0000000000005a34 0000000000000077 0000000000000001 00000000566775a0 "
    "0000000000000845 0000000000000890 00000000ab33bad0 0000000000000084 0000000000000011 0000000054ccfe2f "
    "0000000000000010 0000000000abcdef 0000000000000099 0000000000001234 fffffffffffff100";

// An image refused at its start: its own end says so, flutter beside it runs.
Case refused(const char* name, const char* does) {
  return Case{.name = std::string(name) + ": " + does + "; not started, flutter beside it runs",
              .programs = {{.program = image(name), .console = "", .end = "not started"}, kFlutter}};
}

// A host signal to a running treadmill ends it alone, as killed by that
// signal; flutter beside it runs.
Case signalled(int signal, const char* shown, const char* does) {
  return Case{.name = std::string("a host SIG") + sigabbrev_np(signal) + " to treadmill " + does +
                      "; flutter beside it runs",
              .programs = {{.program = "treadmill", .console = "",
                            .end = std::string("killed: host signal ") + shown,
                            .settings = {.time_limit_seconds = 30}},
                           kFlutter},
              .prepare = [signal](const e2e::DataDir&) { signal_when_running("treadmill", signal); }};
}

// Programs that do nothing but call, started ahead of scribe-cycle: every
// program's calls are served in turn, so scribe-cycle ends as it does
// alone, long before its time limit.
Case busy_ahead(int busy) {
  Case c{.name = std::to_string(busy) + " programs looping on getpid started ahead of scribe-cycle: its calls are "
                 "served in turn with theirs, and it ends as alone"};
  for (int i = 0; i < busy; ++i) c.programs.push_back({.program = image("call-loop"), .console = "", .end = "running"});
  c.programs.push_back({.program = "scribe-cycle",
                        .console = "SCRIBE-CREATED bytes=17\nSCRIBE-OVERWROTE bytes=34\nSCRIBE-LISTED\n"
                                   "SCRIBE-ERRORS-OK\nSCRIBE-DELETED\nSCRIBE-OK\n",
                        .end = "exit 0",
                        .settings = {.time_limit_seconds = 5}});
  return c;
}

const Case kCases[] = {
    // Never run with SIDT written at run time: the image is refused.
    refused("umip-wx", "a writable and executable segment that writes SIDT at run time"),
    // Never a prevented instruction reachable off the instruction stream.
    refused("umip-disp", "an SLDT hidden in the displacement of a mul, entered two bytes in"),
    {.name = "umip-operands: immediates and displacements that hide SLDT, STR, SGDT and SMSW are displaced; "
             "results, flags and registers as written, the opcodes gone",
     .programs = {{.program = image("umip-operands"), .console = "UMIP-OPERANDS-OK\n", .end = "exit 0"}}},
    {.name = "umip-operands with prevention off: the hidden opcodes stay where they were",
     .programs = {{.program = image("umip-operands"), .console = "UMIP-OPERANDS-HIDDEN\n", .end = "exit 1",
                   .settings = {.umip = false}}}},
    {.name = "umip-mid-entry: a call into the SLDT hidden in a displaced move ends with a general-protection "
             "fault, as the processor's prevention would",
     .programs = {{.program = image("umip-mid-entry"), .console = "", .end = "general-protection fault"}, kFlutter}},
    {.name = "umip-mid-entry with prevention off: the hidden SLDT runs and returns",
     .programs = {{.program = image("umip-mid-entry"), .end = "exit 1", .settings = {.umip = false},
                   .lines = {"UMIP-MID-ENTRY-RETURNED [0-9a-f]{4}eeeeeeeeeeee"}}}},
    {.name = "umip-hidden: a call whose bytes hide an SGDT is displaced; it still returns and the SGDT is gone",
     .programs = {{.program = image("umip-hidden"), .console = "UMIP-DISPLACED-OK\n", .end = "exit 0"}}},
    {.name = "umip-hidden with prevention off: the hidden SGDT stays where it was",
     .programs = {{.program = image("umip-hidden"), .console = "UMIP-HIDDEN-REACHABLE\n", .end = "exit 1",
                   .settings = {.umip = false}}}},
    {.name = "umip-ghost: SGDT in constants the host maps executable beside the code: the jump meets int3",
     .programs = {{.program = image("umip-ghost"), .console = "", .end = "breakpoint fault"}, kFlutter}},
    {.name = "umip-ghost with prevention off: the SGDT beside the code runs",
     .programs = {{.program = image("umip-ghost"), .end = "exit 1", .settings = {.umip = false},
                   .lines = {"UMIP-GHOST-RAN [0-9a-f]{20}"}}}},
    {.name = "umip-forms: displacements hiding SLDT in byte, SIB, imul, shift, cmov, setcc, inc, neg, xchg and lea "
             "forms: every result and flag as the processor computes them",
     .programs = {{.program = image("umip-forms"), .console = std::string(kUmipForms) + "\n", .end = "exit 0"}}},
    {.name = "umip-forms with prevention off: the same line",
     .programs = {{.program = image("umip-forms"), .console = std::string(kUmipForms) + "\n", .end = "exit 0",
                   .settings = {.umip = false}}}},
    {.name = "umip-scratch-exec: SGDT written into the runner's scratch page and called: the fetch faults",
     .programs = {{.program = image("umip-scratch-exec"), .console = "", .end = "page fault"}, kFlutter}},
    // Data in the executable segment is not code: a prevented opcode there
    // refuses nothing, and a jump to it faults as the processor would.
    {.name = "umip-data: SGDT as constants on the code's page, called: its planted breakpoint is a general-protection "
             "fault (the program reads its first byte as cc)",
     .programs = {{.program = image("umip-data"), .console = "UMIP-DATA near=cc0101c3 far=0f0101c3\n",
                   .end = "general-protection fault"},
                  kFlutter},
     .inject = {e2e::every("umip-data", sim::Call::getpid, 1)}},
    {.name = "umip-data: SGDT as constants on a page of constants alone, called: the page has no execute right, the "
             "fetch is a general-protection fault, the bytes read as they are",
     .programs = {{.program = image("umip-data"), .console = "UMIP-DATA near=cc0101c3 far=0f0101c3\n",
                   .end = "general-protection fault"},
                  kFlutter},
     .inject = {e2e::every("umip-data", sim::Call::getpid, 2)}},
    {.name = "umip-data with prevention off: both read as they are and the far SGDT runs",
     .programs = {{.program = image("umip-data"), .end = "exit 1", .settings = {.umip = false},
                   .lines = {"UMIP-DATA near=0f0101c3 far=0f0101c3", "UMIP-DATA-RAN [0-9a-f]{20}"}}},
     .inject = {e2e::every("umip-data", sim::Call::getpid, 2)}},
    // Section headers that call code data cost the program its own result,
    // never the prevention.
    {.name = "umip-lie: a function the section headers call data, called through a pointer, returns what the "
             "breakpoint inside it leaves; a call into its SLDT is a general-protection fault",
     .programs = {{.program = image("umip-lie"), .console = "UMIP-LIE returned=c30000cc\n",
                   .end = "general-protection fault"},
                  kFlutter}},
    {.name = "umip-lie with prevention off: the function returns c300000f and its SLDT runs",
     .programs = {{.program = image("umip-lie"), .console = "UMIP-LIE returned=c300000f\nUMIP-LIE-RAN\n",
                   .end = "exit 1", .settings = {.umip = false}}}},
    refused("umip-overlap", "two executable segments over the same bytes, whose displaced jumps together read SGDT"),
    refused("umip-seam", "SGDT across the seam of two adjacent executable segments"),
    refused("umip-patch-seam", "a displaced jump ending 0f 01 where the next executable segment begins with 01"),
    refused("umip-patch-fill", "a displaced jump ending 0f 00 where the int3 filling the segment's page begins"),
    refused("umip-trap-seam", "an executable page ending in 0f 01 where the trap backend's handler code begins"),
    {.name = "umip-seam with prevention off: the SGDT across the seam runs",
     .programs = {{.program = image("umip-seam"), .end = "exit 1", .settings = {.umip = false},
                   .lines = {"UMIP-SEAM-RAN [0-9a-f]{20}"}}}},
    // Never a runner failure that ends everyone's run.
    refused("seg-wide", "a 32 MiB segment"),
    refused("seg-low", "a segment in page 0's reach"),
    refused("seg-stack", "a segment where the stack goes"),
    {.name = "seg-fill: a 12 MiB segment runs within the address-space limit",
     .programs = {{.program = image("seg-fill"), .console = "SEG-FILL-OK pages=3072\n", .end = "exit 0"}}},
    {.name = "seg-fill under an 8 MiB address-space limit: not started, never gigabytes of host memory",
     .programs = {{.program = image("seg-fill"), .console = "", .end = "not started",
                   .settings = {.address_space_bytes = sim::u64{8} << 20}},
                  kFlutter}},
    signalled(SIGTERM, "TERM (15)", "ends treadmill alone"),
    // A fault signal sent from outside is no fault of the program's: never
    // a page fault at the sender's pid.
    signalled(SIGSEGV, "SEGV (11)", "is a host signal, not a page fault"),
    // Under the trap backend a SIGSYS the filter did not raise is no call.
    signalled(SIGSYS, "SYS (31)", "is a host signal, never answered as a call"),
    // No backend lets a stopped program sit out its time limit.
    signalled(SIGSTOP, "STOP (19)", "ends treadmill alone"),
    // The most a system holds beside it (64 live processes).
    busy_ahead(63),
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
    {.name = "a 64 GiB file planted in the data folder: keepsake's read is refused unread, flutter beside it runs",
     .programs = {{.program = "keepsake", .console = "KEEPSAKE-CORRUPT bytes=18446744073709551606\n", .end = "exit 2"},
                  kFlutter},
     .prepare = plant_huge_note,
     .check = huge_note_untouched},
};

}  // namespace

int main(int argc, char** argv) { return e2e::table_main(kCases, argc, argv); }
