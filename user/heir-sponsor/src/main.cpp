// heir-sponsor: starts /bin/heir with the capability mask 0x15, which grants
// reading files and withholds windows, waits for it and turns the child's
// exit status into the verdict of the pair. A passing run prints
// "HEIR-SPONSOR-OK\n" after heir's own "HEIR-OK\n" and exits 0.
#include "lib.hpp"

using namespace basalt;

extern "C" [[noreturn]] void _start() {
  const u64 child = spawn_caps("/bin/heir"_b, 0x15);
  if (is_error(child)) {
    write("SPONSOR-SPAWN-FAILED\n"_b);
    exit(1);
  }

  // Any pid outside the error band, 0 included, is waited for.
  const u64 status = wait(child);
  if (status == 0) {
    write("HEIR-SPONSOR-OK\n"_b);
    exit(0);
  }
  // A child's failure status and an error code of wait alike, unsigned.
  write("HEIR-SPONSOR-FAILED status="_b);
  write_u64(status);
  write("\n"_b);
  exit(1);
}
