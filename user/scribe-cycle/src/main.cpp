// scribe-cycle: walks one file of the writable store through its life:
// create, read back, overwrite, read back, find it in the listing, three
// malformed writes and a delete of a missing file refused with the right
// codes, delete, and a read that finds it gone. Needs the write right.
// A passing run prints "SCRIBE-CREATED bytes=17", "SCRIBE-OVERWROTE
// bytes=34", "SCRIBE-LISTED", "SCRIBE-ERRORS-OK", "SCRIBE-DELETED" and
// "SCRIBE-OK", and exits with status 0. The first unexpected result prints
// "SCRIBE-FAILED step=<step>" and exits with status 1.
#include "lib.hpp"

using namespace basalt;

namespace {

Bytes notes_path() { return "/data/notes.txt"_b; }

[[noreturn]] void fail(Bytes step) {
  write("SCRIBE-FAILED step="_b);
  write(step);
  write("\n"_b);
  exit(1);
}

// The length is compared before any slicing, so the buffer is only ever cut
// to a length that is known to fit.
void expect_contents(Bytes expected, Bytes step) {
  u8 storage[128] = {};
  const MutBytes buffer(storage);
  const u64 n = fs_read(notes_path(), buffer);
  if (n != expected.size() || !buffer.first(n).equals(expected)) fail(step);
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  const Bytes first = "first-contents-v1"_b;
  const Bytes second = "second-contents-which-is-longer-v2"_b;
  const Bytes stray = "x"_b;

  if (fs_write(notes_path(), first) != first.size()) fail("create"_b);
  expect_contents(first, "read-after-create"_b);
  write("SCRIBE-CREATED bytes="_b);
  write_u64(first.size());
  write("\n"_b);

  if (fs_write(notes_path(), second) != second.size()) fail("overwrite"_b);
  expect_contents(second, "read-after-overwrite"_b);
  write("SCRIBE-OVERWROTE bytes="_b);
  write_u64(second.size());
  write("\n"_b);

  u8 listing_storage[256] = {};
  const MutBytes listing(listing_storage);
  const u64 listed = fs_list(listing);
  // Every error code is above 256, so this one test rejects errors too.
  if (listed < 1 || listed > listing.size()) fail("list"_b);

  // Pieces between newlines, including the (possibly empty) one after the
  // last newline; every piece is examined.
  const Bytes names = listing.first(listed);
  bool found = false;
  u64 start = 0;
  for (u64 i = 0; i <= names.size(); ++i) {
    if (i < names.size() && names[i] != '\n') continue;
    if (names.slice(start, checked_sub(i, start)).equals("notes.txt"_b)) found = true;
    start = checked_add(i, 1);
  }
  if (!found) fail("list-missing-name"_b);
  write("SCRIBE-LISTED\n"_b);

  if (fs_write("/etc/version"_b, stray) != ERR_INVALID) fail("write-outside-store"_b);
  if (fs_write("/data/this-name-is-far-too-long-for-the-directory"_b, stray) != ERR_INVALID)
    fail("write-overlong-name"_b);
  if (fs_write("/data/sub/dir"_b, stray) != ERR_INVALID) fail("write-nested-name"_b);
  if (fs_delete("/data/never-existed"_b) != ERR_NOT_FOUND) fail("delete-missing"_b);
  write("SCRIBE-ERRORS-OK\n"_b);

  if (fs_delete(notes_path()) != 0) fail("delete"_b);
  u8 after_storage[16] = {};
  if (fs_read(notes_path(), MutBytes(after_storage)) != ERR_NOT_FOUND) fail("read-after-delete"_b);
  write("SCRIBE-DELETED\n"_b);
  write("SCRIBE-OK\n"_b);
  exit(0);
}
