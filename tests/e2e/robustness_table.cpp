// Hostile programs beside ordinary ones: garbage handles, channels, pids and
// kinds are answered with error codes, each rule a program breaks ends it
// with its own kind of fault, and the ordinary programs beside them still
// end with their markers.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "harness.hpp"
#include "model/calls.hpp"

namespace {

using e2e::Case;
using e2e::image;
using sim::Injection;

Injection pick(const char* program, sim::u64 which) {
  return Injection{program, static_cast<sim::u64>(sim::Call::getpid), std::nullopt, {}, which, std::nullopt};
}

const e2e::Program kFlutter = {.program = "flutter", .console = "FLUTTER-START\n", .end = "exit 0"};

Case fault(sim::u64 which, const char* end) {
  std::string n = std::to_string(which);
  return Case{.name = "fault-kinds " + n + ": " + end + ", flutter beside it runs",
              .programs = {{.program = image("fault-kinds"), .console = "FAULT-KINDS " + n + "\n", .end = end},
                           kFlutter},
              .inject = {pick("fault-kinds", which)}};
}

// A host signal from outside to the traced program of that name, sent once
// it runs (a child of this process with that command name).
void signal_when_running(std::string name, int signal) {
  std::thread([name, signal] {
    for (int tries = 0; tries < 2000; ++tries) {
      std::error_code error;
      for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        std::ifstream stat(it->path() / "stat");
        std::string pid, comm, state;
        pid_t parent = 0;
        if (!(stat >> pid >> comm >> state >> parent) || parent != getpid() || comm != "(" + name + ")") continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past its set-up
        kill(std::stoi(pid), signal);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }).detach();
}

// An image refused at its start: its own end says so, flutter beside it runs.
Case refused(const char* name, const char* does) {
  return Case{.name = std::string(name) + ": " + does + "; not started, flutter beside it runs",
              .programs = {{.program = image(name), .console = "", .end = "not started"}, kFlutter}};
}

const Case kCases[] = {
    // Never run with SIDT written at run time: the image is refused.
    refused("umip-wx", "a writable and executable segment that writes SIDT at run time"),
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
    {.name = "a host SIGTERM to treadmill ends treadmill alone, flutter beside it runs",
     .programs = {{.program = "treadmill", .console = "", .end = "killed: host signal TERM (15)",
                   .settings = {.time_limit_seconds = 30}},
                  kFlutter},
     .prepare = [](const e2e::DataDir&) { signal_when_running("treadmill", SIGTERM); }},
    {.name = "hostile-handles: unknown channels, sockets, kinds, handles and pids are errors, none blocks",
     .programs = {{.program = image("hostile-handles"), .console = "HOSTILE-HANDLES-DONE\n", .end = "exit 0"},
                  kFlutter}},
    fault(0, "page fault"),                // store into its own code
    fault(1, "page fault"),                // jump into its stack
    fault(2, "general-protection fault"),  // cli
    fault(3, "general-protection fault"),  // in
    fault(4, "general-protection fault"),  // rdmsr
    fault(5, "general-protection fault"),  // non-canonical load
    fault(6, "page fault"),                // load from the kernel's half
    {.name = "every hostile image at once, the ordinary programs beside them end with their markers",
     .programs = {{.program = image("hostile"), .console = "HOSTILE-DONE\n", .end = "exit 0"},
                  {.program = image("hostile-handles"), .console = "HOSTILE-HANDLES-DONE\n", .end = "exit 0"},
                  {.program = image("fault-kinds"), .console = "FAULT-KINDS 1\n", .end = "page fault"},
                  {.program = "halt-trap", .console = "RING3-GP-ATTEMPT\n", .end = "general-protection fault"},
                  kFlutter,
                  {.program = "whirl-bounded", .console = "WHIRL-BOUNDED-OK pid={pid}\n", .end = "exit 0"}},
     .inject = {pick("fault-kinds", 1)}},
};

}  // namespace

int main(int argc, char** argv) { return e2e::table_main(kCases, argc, argv); }
