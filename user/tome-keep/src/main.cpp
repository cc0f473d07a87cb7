// tome-keep: a file longer than one disk block survives a restart whole.
// With no "/data/tome-kept" it writes 1300 bytes (two whole 512-byte blocks
// and part of a third, byte i being 'a' + i mod 26) and prints
// "TOME-KEEP-WROTE bytes=1300"; when the file is there it must hold exactly
// those bytes, and the run prints "TOME-KEEP-VERIFIED bytes=1300". Both exit
// with status 0. A write not answered with every byte prints
// "TOME-KEEP-WRITE-FAILED" (status 1); any other read result prints
// "TOME-KEEP-CORRUPT bytes=<result>" (status 2). An existing file is never
// rewritten, so a corrupt one is reported again at every boot.
//
// Within one boot a store may serve the file from memory; only the run after
// a restart reads what reached the disk, so a tail lost on the way there
// shows in that run alone.
#include "lib.hpp"

using namespace basalt;

namespace {

constexpr u64 KEPT_BYTES = 1300;

void fill_kept_pattern(MutBytes data) {
  for (u64 i = 0; i < data.size(); ++i) data[i] = u8('a' + i % 26);
}

[[noreturn]] void report(Bytes marker, u64 bytes, u64 status) {
  write(marker);
  write_u64(bytes);
  write("\n"_b);
  exit(status);
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  const Bytes path = "/data/tome-kept"_b;
  u8 expected_storage[KEPT_BYTES] = {};
  const MutBytes expected(expected_storage);
  fill_kept_pattern(expected);

  // Larger than the file, so a longer file reads as a wrong length rather
  // than being refused for want of room.
  u8 storage[2048] = {};
  const MutBytes buffer(storage);
  const u64 n = fs_read(path, buffer);

  // Only "not found" means a first run: a denied or failed read must not
  // lead to a write.
  if (n == ERR_NOT_FOUND) {
    if (fs_write(path, expected) != KEPT_BYTES) {
      write("TOME-KEEP-WRITE-FAILED\n"_b);
      exit(1);
    }
    report("TOME-KEEP-WROTE bytes="_b, KEPT_BYTES, 0);
  }
  if (n == KEPT_BYTES && buffer.first(n).equals(expected)) report("TOME-KEEP-VERIFIED bytes="_b, n, 0);
  // An error code prints as its unsigned value.
  report("TOME-KEEP-CORRUPT bytes="_b, n, 2);
}
