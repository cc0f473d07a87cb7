// keepsake: a file written by an ordinary program survives a restart. With
// no "/data/user-note" it writes the 38-byte payload and prints
// "KEEPSAKE-WROTE bytes=38"; when the file is there it must hold exactly the
// payload, and the run prints "KEEPSAKE-VERIFIED bytes=38". Both exit with
// status 0. A failed write prints "KEEPSAKE-WRITE-FAILED" (status 1); any
// other read result prints "KEEPSAKE-CORRUPT bytes=<result>" (status 2).
// An existing file is never rewritten, so a corrupt one is reported again.
#include "lib.hpp"

using namespace basalt;

extern "C" [[noreturn]] void _start() {
  const Bytes path = "/data/user-note"_b;
  const Bytes payload = "VELMORA-OS V0.8 ring3 persistent write"_b;

  u8 storage[128] = {};
  const MutBytes buffer(storage);
  const u64 n = fs_read(path, buffer);

  // Only "not found" means a first run: a denied or failed read must not
  // lead to a write.
  if (n == ERR_NOT_FOUND) {
    if (fs_write(path, payload) == payload.size()) {
      write("KEEPSAKE-WROTE bytes="_b);
      write_u64(payload.size());
      write("\n"_b);
      exit(0);
    }
    write("KEEPSAKE-WRITE-FAILED\n"_b);
    exit(1);
  }

  if (n == payload.size() && buffer.first(n).equals(payload)) {
    write("KEEPSAKE-VERIFIED bytes="_b);
    write_u64(n);
    write("\n"_b);
    exit(0);
  }

  // An error code prints as its unsigned value.
  write("KEEPSAKE-CORRUPT bytes="_b);
  write_u64(n);
  write("\n"_b);
  exit(2);
}
