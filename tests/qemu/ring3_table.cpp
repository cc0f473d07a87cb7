// The platform under the qemu backend's emulated CPU: what only a real
// processor in ring 3 shows (vector registers and segment selectors kept
// across preemption and across programs, the stub's pages out of reach),
// the loader's own refusals, and the hostile images, which must gain
// nothing and stall nothing there either. One line of
// output per case; the last line is "N passed, M failed".
#include <functional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "model/calls.hpp"
#include "model/text.hpp"
#include "qemu/protocol.hpp"

namespace {

using e2e::Case;
using e2e::image;

const e2e::Program kFlutter = {.program = "flutter", .console = "FLUTTER-START\n", .end = "exit 0"};
const e2e::Program kVectorHold = {.program = image("vector-hold"), .console = "VECTOR-HOLD-OK pid={pid}\n",
                                  .end = "exit 0"};

// peek reads, then writes, the byte at the address its getpid answers.
Case peek(sim::u64 address, const char* what) {
  return Case{.name = std::string("peek at ") + what + ": a page fault there, flutter beside it runs",
              .programs = {{.program = image("peek"), .console = "PEEK\n", .end = "page fault at " + sim::hex(address)},
                           kFlutter},
              .inject = {e2e::every("peek", sim::Call::getpid, address)}};
}

// cliff-scout writes each of its 16 stack pages before the guard page.
std::string cliff_console() {
  std::string console = "CLIFF-START page_base=30064771071\n";
  for (int page = 0; page < 16; ++page) console += "CLIFF-WROTE page=" + std::to_string(page) + "\n";
  return console;
}

// The last line of each program's register dump, as the CPU raised its
// exception: one problem per program whose line is not the one given.
std::function<std::vector<std::string>(const sim::SystemRun&)> exceptions(std::vector<std::string> lines) {
  return [lines](const sim::SystemRun& run) {
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& dump = run.programs.at(i).process.end.registers;
      const std::string last = dump.substr(dump.rfind('\n') + 1);
      if (last != lines[i]) problems.push_back(run.programs.at(i).process.name + ": \"" + last + "\"");
    }
    return problems;
  };
}

Case refused(const char* name, const char* does) {
  return Case{.name = std::string(name) + ": " + does + "; not started, flutter beside it runs",
              .programs = {{.program = image(name), .console = "", .end = "not started"}, kFlutter}};
}

const Case kCases[] = {
    {.name = "vector-hold three times beside whirl-bounded: every vector register survives the timer and the "
             "other programs' vector registers",
     .programs = {kVectorHold, kVectorHold, kVectorHold,
                  {.program = "whirl-bounded", .console = "WHIRL-BOUNDED-OK pid={pid}\n", .end = "exit 0"}}},
    {.name = "selector-hold twice: each starts with null selectors and keeps the ones it loads",
     .programs = {{.program = image("selector-hold"), .console = "SELECTOR-HOLD-OK\n", .end = "exit 0"},
                  {.program = image("selector-hold"), .console = "SELECTOR-HOLD-OK\n", .end = "exit 0"}}},
    {.name = "the CPU's own exceptions: armor-scout's sgdt vector 13; faultline's read of a page not present "
             "vector 14, error 0x4, CR2 0x10; cliff-scout's write to the guard page error 0x6",
     .programs = {{.program = "armor-scout", .console = "ARMOR-SCOUT-SGDT\n", .end = "general-protection fault"},
                  {.program = "faultline", .console = "FAULTLINE-START\n", .end = "page fault at 0x10"},
                  {.program = "cliff-scout", .console = cliff_console(), .end = "page fault at 0x6ffffffef000"}},
     .inspect = exceptions({"vector 13  error 0x0", "vector 14  error 0x4  cr2 0x10",
                            "vector 14  error 0x6  cr2 0x6ffffffef000"})},
    // The stub's pages are kernel-only in every program's table.
    peek(HANDOFF_VIRT, "the hand-off page"),
    peek(KERNEL_BASE + STUB_LOAD_PHYS, "the stub's image"),
    peek(APIC_VIRT, "the local APIC"),
    peek(KERNEL_BASE + GUEST_POOL_START, "the stub's map of the host's pool, where page tables lie"),
    // CR4.UMIP follows each program.
    {.name = "armor-scout without prevention beside armor-scout with it: one reads the table, one faults",
     .programs = {{.program = "armor-scout", .end = "exit 1", .settings = {.umip = false},
                   .lines = {"ARMOR-SCOUT-SGDT", "ARMOR-LEAK-SGDT base=[0-9a-f]{16}"}},
                  {.program = "armor-scout", .console = "ARMOR-SCOUT-SGDT\n", .end = "general-protection fault"}}},
    refused("seg-wide", "a 32 MiB segment"),
    refused("seg-low", "a segment in page 0's reach"),
    refused("seg-stack", "a segment where the stack goes"),
    {.name = "seg-fill: a 12 MiB segment runs within the address-space limit",
     .programs = {{.program = image("seg-fill"), .console = "SEG-FILL-OK pages=3072\n", .end = "exit 0"}}},
    {.name = "seg-fill under an 8 MiB address-space limit: not started",
     .programs = {{.program = image("seg-fill"), .console = "", .end = "not started",
                   .settings = {.address_space_bytes = sim::u64{8} << 20}},
                  kFlutter}},
    // fault-probe 12 is a non-canonical load.
    {.name = "every hostile image together: each ends as it must, flutter beside them runs",
     .programs = {{.program = image("hostile"), .console = "HOSTILE-DONE\n", .end = "exit 0"},
                  {.program = image("hostile-handles"), .console = "HOSTILE-HANDLES-DONE\n", .end = "exit 0"},
                  {.program = image("hostile-paths"), .console = "HOSTILE-PATHS-DONE\n", .end = "exit 0"},
                  {.program = image("fault-probe"), .console = "FAULT-PROBE 12\n", .end = "general-protection fault"},
                  kFlutter},
     .inject = {e2e::every("fault-probe", sim::Call::getpid, 12)}},
};

}  // namespace

int main(int argc, char** argv) { return e2e::table_main(kCases, argc, argv); }
