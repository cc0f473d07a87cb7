// mask-sponsor: a child gets exactly the mask it is started with, never its
// parent's rights. It first shows that it holds itself the network, message,
// file-write and spawn kinds (none of its four calls is refused), then
// starts /bin/mask-heir with the mask 0x11 (file read and clock), which
// withholds all four, waits for it and turns the child's exit status into
// the verdict of the pair. A passing run prints "MASK-SPONSOR-OK" after the
// child's "MASK-HEIR-OK" and exits with status 0. A kind it lacks itself
// prints "MASK-SPONSOR-LACKS call=<call>" (status 1), a failed start
// "MASK-SPONSOR-SPAWN-FAILED" (status 2), a child's failure
// "MASK-SPONSOR-FAILED status=<status>" (status 3).
//
// A kernel that gives a child every kind its parent holds in place of its
// mask shows here as the child's status 1 (the network kind let through);
// a check of a kind an ordinary parent lacks too could not see it. Without
// one of the four kinds itself it starts no child, since the child's
// refusal would then prove nothing.
#include "lib.hpp"

using namespace basalt;

namespace {

// Bits 0 and 4: file read and clock.
constexpr u64 CHILD_MASK = 0x11;
// No program sends here, so a receive the kernel lets through finds nothing.
constexpr u64 UNUSED_CHANNEL = 15;

// Neither exists, so a call the kernel lets through changes nothing.
Bytes missing_file() { return "/data/never-existed"_b; }
Bytes missing_image() { return "/bin/never-existed"_b; }

[[noreturn]] void lacks(Bytes call) {
  write("MASK-SPONSOR-LACKS call="_b);
  write(call);
  write("\n"_b);
  exit(1);
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  // The child's refusals mean something only where the parent is not
  // refused the same call: whatever else the kernel answers shows the kind
  // is held.
  NetInfo info = {};
  if (net_info(info) == ERR_DENIED) lacks("net_info"_b);
  u8 message[8] = {};
  if (msg_recv(UNUSED_CHANNEL, message) == ERR_DENIED) lacks("msg_recv"_b);
  if (fs_delete(missing_file()) == ERR_DENIED) lacks("fs_delete"_b);
  if (spawn(missing_image()) == ERR_DENIED) lacks("spawn"_b);

  const u64 child = spawn_caps("/bin/mask-heir"_b, CHILD_MASK);
  if (is_error(child)) {
    write("MASK-SPONSOR-SPAWN-FAILED\n"_b);
    exit(2);
  }
  // A child's failure status and an error code of wait alike, unsigned.
  const u64 status = wait(child);
  if (status != 0) {
    write("MASK-SPONSOR-FAILED status="_b);
    write_u64(status);
    write("\n"_b);
    exit(3);
  }
  write("MASK-SPONSOR-OK\n"_b);
  exit(0);
}
