// keepsake and metronome linked with the ELF header, the program headers and
// their constants in one executable segment (one-segment.ld), their
// section-header offset padded to 0xf00, 0xf30 and 0xff8: in the ELF header
// its bytes read xx 0f 00 00, an SLDT one byte in, in bytes no processor
// runs. Each runs as the build's own image does, metronome serving
// metronome-caller, and the whole default system with both holds every
// verdict. scripts/compat boots every program built in every such way.
#include <string>

#include "harness.hpp"

namespace {

using e2e::Case;
using e2e::Program;

std::string variant(const std::string& program, const std::string& shoff) {
  return std::string(VELMORA_COMPAT_BIN_DIR) + "/" + program + "-shoff-" + shoff;
}

Case pair_at(const std::string& shoff) {
  return {.name = "keepsake, and metronome serving metronome-caller, at e_shoff " + shoff,
          .programs = {{.program = "keepsake", .end = "exit 0", .lines = {"KEEPSAKE-WROTE bytes=38"}},
                       {.program = "metronome", .console = "METRONOME-READY\nMETRONOME-SERVED n=1\n", .end = "running",
                        .calls = {{"msg_send", 1}}},
                       {.program = "metronome-caller", .end = "exit 0", .lines = {"METROCALL-OK passes=[1-9][0-9]*"},
                        .calls = {{"msg_send", 1}}}},
          // metronome's clock stays at 0: no liveness line, however long
          // the row takes.
          .inject = {e2e::every("metronome", sim::Call::uptime_ticks, 0)},
          .bin = {{"keepsake", variant("keepsake", shoff)}, {"metronome", variant("metronome", shoff)}}};
}

const Case kCases[] = {
    pair_at("0xf00"),
    pair_at("0xf30"),
    pair_at("0xff8"),
    {.name = "the default system with keepsake at e_shoff 0xf30 and metronome at 0xff8: every verdict holds",
     .programs = {},
     .bin = {{"keepsake", variant("keepsake", "0xf30")}, {"metronome", variant("metronome", "0xff8")}},
     .beside_default_system = true,
     // metronome's liveness lines every 0.2 s: the boot ends once the
     // supervisor has given up on the services that keep ending.
     .ticks_per_second = 1000},
};

}  // namespace

int main(int argc, char** argv) { return e2e::table_main(kCases, argc, argv); }
