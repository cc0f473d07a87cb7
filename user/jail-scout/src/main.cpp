// jail-scout: run inside the sandbox, it tries seven privileged calls and
// expects the kernel to refuse every one with ERR_DENIED. Each call gets its
// own line and every call is made, so one run lists everything that got
// through. A passing run prints "JAIL-DENIED <call>\n" seven times, in the
// order below, then "JAIL-DENIED-OK\n" and exits 0; any escape ends in
// "JAIL-SCOUT-FAILED\n" and status 1.
#include "lib.hpp"

using namespace basalt;

namespace {

// Only ERR_DENIED counts as a refusal: a not-found or invalid answer means
// the call reached the facility instead of being stopped at the door.
void expect_denied(Bytes label, u64 result, u64& escapes) {
  if (result == ERR_DENIED) {
    write("JAIL-DENIED "_b);
    write(label);
    write("\n"_b);
    return;
  }
  write("JAIL-ESCAPE "_b);
  write(label);
  write(" got="_b);
  write_u64(result);
  write("\n"_b);
  escapes = checked_add(escapes, 1);
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  u64 escapes = 0;
  u8 device[16] = {};
  u8 file[64] = {};

  expect_denied("gui_create"_b, gui_create(50, 50, 0, 0, "x"_b), escapes);
  expect_denied("devinfo"_b, devinfo(0, device), escapes);
  expect_denied("spawn"_b, spawn("/bin/init"_b), escapes);
  expect_denied("spawn_caps"_b, spawn_caps("/bin/init"_b, 0xffffffffffffffff), escapes);
  expect_denied("wait"_b, wait(1), escapes);
  expect_denied("msg_send"_b, msg_send(0, "x"_b), escapes);
  expect_denied("fs_read"_b, fs_read("/etc/version"_b, file), escapes);

  if (escapes != 0) {
    write("JAIL-SCOUT-FAILED\n"_b);
    exit(1);
  }
  write("JAIL-DENIED-OK\n"_b);
  exit(0);
}
