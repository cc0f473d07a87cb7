// ink-refusal: a program without the right to change the store is refused
// every change with ERR_DENIED, yet may still read and list. Both changes
// are always tried; a leak is reported at once and decided at the end.
// A passing run prints "INKREFUSAL-OK call=fs_write", "INKREFUSAL-OK
// call=fs_delete", "INKREFUSAL-READ-STILL-ALLOWED",
// "INKREFUSAL-LIST-STILL-ALLOWED" and "INKREFUSAL-ALL-DENIED", and exits
// with status 0. Status 1: a change got through; 2: the planted file was not
// read back intact; 3: the listing was denied.
#include "lib.hpp"

using namespace basalt;

namespace {

// Only ERR_DENIED counts: ERR_INVALID or a success is a leak.
bool must_deny(Bytes call, u64 result) {
  if (result == ERR_DENIED) {
    write("INKREFUSAL-OK call="_b);
    write(call);
    write("\n"_b);
    return true;
  }
  write("INKREFUSAL-LEAK call="_b);
  write(call);
  write("\n"_b);
  return false;
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  const Bytes planted_path = "/data/planted.txt"_b;
  bool all_denied = true;

  // Each verdict is taken before it is ANDed in, so a leak in the first
  // step can never skip the second call.
  const bool write_denied =
      must_deny("fs_write"_b, fs_write("/data/denied-probe.txt"_b, "should-never-land"_b));
  all_denied = all_denied && write_denied;

  const bool delete_denied = must_deny("fs_delete"_b, fs_delete(planted_path));
  all_denied = all_denied && delete_denied;

  u8 read_storage[64] = {};
  const MutBytes contents(read_storage);
  const Bytes planted = "planted"_b;
  const u64 n = fs_read(planted_path, contents);
  if (n != planted.size() || !contents.first(n).equals(planted)) {
    write("INKREFUSAL-READ-FAILED\n"_b);
    exit(2);
  }
  write("INKREFUSAL-READ-STILL-ALLOWED\n"_b);

  // Any answer but ERR_DENIED, another error code included, means listing
  // is allowed; the listing itself is not examined.
  u8 listing_storage[256] = {};
  if (fs_list(MutBytes(listing_storage)) == ERR_DENIED) {
    write("INKREFUSAL-LIST-WRONGLY-DENIED\n"_b);
    exit(3);
  }
  write("INKREFUSAL-LIST-STILL-ALLOWED\n"_b);

  if (all_denied) {
    write("INKREFUSAL-ALL-DENIED\n"_b);
    exit(0);
  }
  write("INKREFUSAL-FAILED\n"_b);
  exit(1);
}
