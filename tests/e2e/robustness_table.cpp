// Hostile programs beside ordinary ones: garbage handles, channels, pids and
// kinds are answered with error codes, each rule a program breaks ends it
// with its own kind of fault, and the ordinary programs beside them still
// end with their markers.
#include <filesystem>
#include <fstream>
#include <string>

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

const Case kCases[] = {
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
    {.name = "a 64 GiB file planted in the data folder: keepsake's read is refused unread, flutter beside it runs",
     .programs = {{.program = "keepsake", .console = "KEEPSAKE-CORRUPT bytes=18446744073709551606\n", .end = "exit 2"},
                  kFlutter},
     .prepare = plant_huge_note,
     .check = huge_note_untouched},
};

}  // namespace

int main(int argc, char** argv) { return e2e::table_main(kCases, argc, argv); }
