// mask-heir: the child mask-sponsor starts with the mask 0x11 (file read and
// clock). Every kind outside the mask that its parent holds must be refused
// (network, messages, file write, spawn), and both kinds of the mask must
// work. Its exit status is the message to the parent. A passing run prints
// "MASK-HEIR-OK" and exits with status 0; a withheld call not refused prints
// "MASK-HEIR-AMPLIFIED call=<call>" (status 1 to 4 in the order below), a
// granted one refused "MASK-HEIR-LOST call=<call>" (status 5 or 6).
// Started on its own as an ordinary program it fails at its first call, as
// it should: it then holds what it checks is withheld.
#include "lib.hpp"

using namespace basalt;

namespace {

constexpr u64 UNUSED_CHANNEL = 15;

// Neither exists, so a call the kernel lets through changes nothing.
Bytes missing_file() { return "/data/never-existed"_b; }
Bytes missing_image() { return "/bin/never-existed"_b; }

[[noreturn]] void report(Bytes marker, Bytes call, u64 status) {
  write(marker);
  write(call);
  write("\n"_b);
  exit(status);
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  // Only ERR_DENIED is a refusal: any other answer got past the check.
  NetInfo info = {};
  if (net_info(info) != ERR_DENIED) report("MASK-HEIR-AMPLIFIED call="_b, "net_info"_b, 1);
  u8 message[8] = {};
  if (msg_recv(UNUSED_CHANNEL, message) != ERR_DENIED) report("MASK-HEIR-AMPLIFIED call="_b, "msg_recv"_b, 2);
  if (fs_delete(missing_file()) != ERR_DENIED) report("MASK-HEIR-AMPLIFIED call="_b, "fs_delete"_b, 3);
  if (spawn(missing_image()) != ERR_DENIED) report("MASK-HEIR-AMPLIFIED call="_b, "spawn"_b, 4);

  u8 buffer[128] = {};
  const u64 got = fs_read("/etc/version"_b, buffer);
  if (got == 0 || got > sizeof buffer) report("MASK-HEIR-LOST call="_b, "fs_read"_b, 5);
  // Any tick count, 0 included, is an answer; only an error is a refusal.
  if (is_error(uptime_ticks())) report("MASK-HEIR-LOST call="_b, "uptime_ticks"_b, 6);

  write("MASK-HEIR-OK\n"_b);
  exit(0);
}
