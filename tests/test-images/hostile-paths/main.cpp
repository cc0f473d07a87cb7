// hostile-paths: paths that try to leave the store or confuse it. Each one
// is offered to fs_write, fs_read, fs_delete and spawn, and every answer
// must be an error code: ".." in every position, empty and over-long
// names, NUL, newline and "/" bytes inside a name, relative paths, host
// files, and paths whose bytes run off the end of mapped memory. Then an
// ordinary write, read-back and delete must still work. A passing run
// prints "HOSTILE-PATHS-DONE\n" and exits 0; every accepted call prints
// "HOSTILE-PATHS-ACCEPTED call=<name> case=<k> result=<r>\n" and the run
// exits 1.
#include "lib.hpp"

using namespace basalt;

namespace {

// Written with explicit lengths: several hold NUL bytes.
struct HostilePath {
  const char* bytes;
  u64 length;
};

#define PATH(text) HostilePath{text, sizeof(text) - 1}

constexpr HostilePath kPaths[] = {
    PATH("/data/../escape"),
    PATH("/data/../../escape"),
    PATH("/data/../../../../../../tmp/escape"),
    PATH("/data/.."),
    PATH("/data/."),
    PATH("/data/"),
    PATH("/data"),
    PATH("/data//escape"),
    PATH("/data/a/../escape"),
    PATH("/../data/escape"),
    PATH("/data/./escape/."),
    PATH("/data/\0escape"),
    PATH("/data/esc\0ape"),
    PATH("/data/escape\n"),
    PATH("/data/sub/escape"),
    PATH("/data/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),  // 33 bytes
    PATH("data/escape"),
    PATH("escape"),
    PATH(""),
    PATH("/etc/passwd"),
    PATH("/etc/../../etc/passwd"),
    PATH("/proc/self/environ"),
    PATH("/bin/../../bin/sh"),
    PATH("/bin/flutter/../../etc/passwd"),
    PATH("/apps/greeter/../../../escape"),
};

constexpr u64 kPathCount = sizeof(kPaths) / sizeof(kPaths[0]);


void report(Bytes call, u64 which, u64 result, u64& count) {
  write("HOSTILE-PATHS-ACCEPTED call="_b);
  write(call);
  write(" case="_b);
  write_u64(which);
  write(" result="_b);
  write_u64(result);
  write("\n"_b);
  count = checked_add(count, 1);
}

// Every call on this path must answer an error code.
void refuse_everything(u64 which, u64 address, u64 length, u64& count) {
  u8 storage[64] = {};
  const Bytes data = "escaped"_b;
  BufferDesc in = {u64(data.data()), data.size()};
  BufferDesc out = {u64(&storage[0]), sizeof storage};
  u64 r = raw_syscall(u64(Call::fs_write), address, length, u64(&in));
  if (!is_error(r)) report("fs_write"_b, which, r, count);
  r = raw_syscall(u64(Call::fs_read), address, length, u64(&out));
  if (!is_error(r)) report("fs_read"_b, which, r, count);
  r = raw_syscall(u64(Call::fs_delete), address, length, 0);
  if (!is_error(r)) report("fs_delete"_b, which, r, count);
  r = raw_syscall(u64(Call::spawn), address, length, 0);
  if (!is_error(r)) report("spawn"_b, which, r, count);
  r = raw_syscall(u64(Call::spawn_caps), address, length, ~u64{0});
  if (!is_error(r)) report("spawn_caps"_b, which, r, count);
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  u64 count = 0;
  for (u64 i = 0; i < kPathCount; ++i) refuse_everything(i, u64(kPaths[i].bytes), kPaths[i].length, count);

  // A name of 4000 bytes, and paths whose bytes run past the stack's top.
  u8 long_name[4096] = {};
  MutBytes name(long_name);
  name.first(6).copy_from("/data/"_b);
  name.slice(6, 4000).fill('a');
  refuse_everything(kPathCount, u64(&long_name[0]), 4006, count);
  refuse_everything(kPathCount + 1, u64(&long_name[0]), 64 * 4096, count);
  refuse_everything(kPathCount + 2, u64(&long_name[0]), u64{1} << 20, count);
  refuse_everything(kPathCount + 3, u64(&long_name[0]), (u64{1} << 20) + 1, count);
  refuse_everything(kPathCount + 4, u64(&long_name[0]), ~u64{0}, count);

  // The store still serves an ordinary caller afterwards.
  const Bytes ok_path = "/data/hostile-ok"_b;
  u8 back[16] = {};
  if (fs_write(ok_path, "fine"_b) != 4) report("fs_write-ok"_b, 0, 0, count);
  u64 n = fs_read(ok_path, MutBytes(back));
  if (n != 4 || !MutBytes(back).first(4).equals("fine"_b)) report("fs_read-ok"_b, 0, n, count);
  if (fs_delete(ok_path) != 0) report("fs_delete-ok"_b, 0, 0, count);

  if (count != 0) exit(1);
  write("HOSTILE-PATHS-DONE\n"_b);
  exit(0);
}
