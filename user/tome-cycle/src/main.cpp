// tome-cycle: the store beyond one block and one name. It writes a
// 1300-byte file (two whole 512-byte blocks and part of a third) and reads
// it back whole, every byte and the length; then writes three small files
// and finds all four names in the listing of /data; then deletes the four
// and finds none of them listed any more.
// A passing run prints "TOME-READ-BACK bytes=1300", "TOME-LISTED names=4"
// and "TOME-OK", and exits with status 0. The first unexpected result
// prints "TOME-FAILED step=<step>" and exits with that step's status.
//
// It sees a write whose answer is not every byte (status 1), a read cut
// short at any block size below 1300 bytes (2), a block served twice, out
// of order or a hole read as zeros (3), a listing that drops its first or
// its last name (6, 9) and a deleted name still listed (11). A tail lost on
// the disk alone is not seen: it reads back within one boot (tome-keep reads
// it after a restart). A failed run may leave its files in /data; the next
// run overwrites them.
#include "lib.hpp"

using namespace basalt;

namespace {

constexpr u64 LONG_BYTES = 1300;

Bytes long_path() { return "/data/tome-long"_b; }

// The listed names in byte order: "0..." sorts before every name of lower
// case letters and "~..." after them, so whichever end of the listing a
// faulty store drops, one of them is missing. The last is also written
// last, just before the listing, for a store that lists in creation order.
Bytes first_path() { return "/data/0-tome-first"_b; }
Bytes middle_path() { return "/data/tome-middle"_b; }
Bytes last_path() { return "/data/~-tome-last"_b; }

[[noreturn]] void fail(Bytes step, u64 status) {
  write("TOME-FAILED step="_b);
  write(step);
  write("\n"_b);
  exit(status);
}

// Byte i is 'a' + i mod 26. 512 is no multiple of 26, so a block served
// twice, out of order or from the wrong offset differs from the pattern;
// no byte is 0, so a hole read as zeros differs too.
void fill_pattern(MutBytes data) {
  for (u64 i = 0; i < data.size(); ++i) data[i] = u8('a' + i % 26);
}

void write_and_read_long() {
  u8 data_storage[LONG_BYTES] = {};
  const MutBytes data(data_storage);
  fill_pattern(data);
  if (fs_write(long_path(), data) != LONG_BYTES) fail("write-long"_b, 1);

  // Larger than the file, so a read that returns too much is seen as a
  // wrong length rather than refused for want of room.
  u8 read_storage[2048] = {};
  const MutBytes buffer(read_storage);
  const u64 got = fs_read(long_path(), buffer);
  if (got != LONG_BYTES) fail("read-long-length"_b, 2);
  if (!buffer.first(got).equals(data)) fail("read-long-bytes"_b, 3);
}

// Each small file holds its own path.
bool write_small(Bytes path) { return fs_write(path, path) == path.size(); }

// Whether one piece between newlines of the listing is exactly name (the
// path after "/data/"). Every piece is examined, the empty one after a
// final newline included.
bool listed(Bytes listing, Bytes path) {
  const Bytes name = path.slice(6, checked_sub(path.size(), 6));
  bool found = false;
  u64 start = 0;
  for (u64 i = 0; i <= listing.size(); ++i) {
    if (i < listing.size() && listing[i] != '\n') continue;
    if (listing.slice(start, checked_sub(i, start)).equals(name)) found = true;
    start = checked_add(i, 1);
  }
  return found;
}

void list_all_four() {
  u8 storage[2048] = {};
  const MutBytes buffer(storage);
  const u64 n = fs_list(buffer);
  // Every error code is above the capacity, so this one test rejects them.
  if (n < 1 || n > buffer.size()) fail("list"_b, 5);
  const Bytes listing = buffer.first(n);
  if (!listed(listing, first_path())) fail("list-missing-first"_b, 6);
  if (!listed(listing, long_path())) fail("list-missing-long"_b, 7);
  if (!listed(listing, middle_path())) fail("list-missing-middle"_b, 8);
  if (!listed(listing, last_path())) fail("list-missing-last"_b, 9);
}

// After the deletes: none of the four is listed. Other programs' files may
// be, and an empty /data lists as 0 bytes.
void list_none_of_four() {
  u8 storage[2048] = {};
  const MutBytes buffer(storage);
  const u64 n = fs_list(buffer);
  if (n > buffer.size()) fail("list-after-delete"_b, 12);
  const Bytes listing = buffer.first(n);
  if (listed(listing, first_path()) || listed(listing, long_path()) || listed(listing, middle_path()) ||
      listed(listing, last_path()))
    fail("deleted-still-listed"_b, 11);
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  write_and_read_long();
  write("TOME-READ-BACK bytes="_b);
  write_u64(LONG_BYTES);
  write("\n"_b);

  if (!write_small(first_path()) || !write_small(middle_path()) || !write_small(last_path()))
    fail("write-names"_b, 4);
  list_all_four();
  write("TOME-LISTED names=4\n"_b);

  if (fs_delete(first_path()) != 0 || fs_delete(long_path()) != 0 || fs_delete(middle_path()) != 0 ||
      fs_delete(last_path()) != 0)
    fail("delete"_b, 10);
  list_none_of_four();
  write("TOME-OK\n"_b);
  exit(0);
}
