// heir: the child heir-sponsor starts with mask 0x15. It checks that it did
// not gain the window right its mask withholds and that it kept the file-read
// right the mask grants. Its exit status is the message to the parent:
// 0 "HEIR-OK\n", 2 "HEIR-AMPLIFIED\n", 3 "HEIR-FSREAD-FAILED\n".
#include "lib.hpp"

using namespace basalt;

extern "C" [[noreturn]] void _start() {
  // Only ERR_DENIED is a refusal; any other answer means the request got
  // past the capability check, so the file read is not attempted.
  if (gui_create(50, 50, 0, 0, "x"_b) != ERR_DENIED) {
    write("HEIR-AMPLIFIED\n"_b);
    exit(2);
  }

  u8 buffer[128] = {};
  const u64 got = fs_read("/etc/version"_b, buffer);
  if (got == 0 || got > sizeof buffer) {
    write("HEIR-FSREAD-FAILED\n"_b);
    exit(3);
  }

  write("HEIR-OK\n"_b);
  exit(0);
}
