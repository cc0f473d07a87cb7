// token-scout: checks that the kernel enforces capabilities on an ordinary
// program. It lists its handles, has a forged one refused, narrows and then
// expires its file-read capability, revokes its spawn capability (twice) and
// revokes a kind that does not exist. The first unexpected answer prints its
// step's marker and exits with that step's status. A passing run prints
// "TOKEN-FORGED-DENIED\n", "TOKEN-RESTRICTED-READ-OK\n",
// "TOKEN-EXPIRED-DENIED\n", "TOKEN-REVOKED-DENIED\n",
// "TOKEN-ENFORCEMENT-OK\n" and exits 0.
#include "lib.hpp"

using namespace basalt;

namespace {

constexpr u64 KIND_FILE_READ = 0;
constexpr u64 KIND_SPAWN = 5;
constexpr u64 KIND_NONE = 99;
constexpr u64 RIGHTS_READ = 2;  // still includes reading files
constexpr u64 EXPIRY_SOON = 2;
constexpr u32 EXPIRY_POLL_LIMIT = 100000;
constexpr u64 FORGE_BIT = u64{1} << 32;

[[noreturn]] void fail(Bytes marker, u64 status) {
  write(marker);
  exit(status);
}

// An empty read counts as a failed one, as does every error code.
bool can_read() {
  u8 buffer[64] = {};
  const u64 got = fs_read("/etc/version"_b, buffer);
  return got >= 1 && got <= sizeof buffer;
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  u64 handles[16] = {};
  if (cap_list(handles) == 0 || handles[0] == 0) fail("TOKEN-LIST-FAILED\n"_b, 1);

  // Same low half as a genuine handle, different upper half.
  const u64 forged = handles[0] ^ FORGE_BIT;
  if (cap_check(forged, 0, 0) != ERR_DENIED) fail("TOKEN-FORGE-ESCAPE\n"_b, 2);
  write("TOKEN-FORGED-DENIED\n"_b);

  if (!can_read()) fail("TOKEN-BASELINE-FAILED\n"_b, 3);

  if (cap_restrict(KIND_FILE_READ, RIGHTS_READ, 0) != 0) fail("TOKEN-RESTRICT-FAILED\n"_b, 4);
  if (!can_read()) fail("TOKEN-RESTRICT-BROKE-READ\n"_b, 5);
  write("TOKEN-RESTRICTED-READ-OK\n"_b);

  if (cap_restrict(KIND_FILE_READ, RIGHTS_READ, EXPIRY_SOON) != 0)
    fail("TOKEN-EXPIRY-SETUP-FAILED\n"_b, 6);
  // The kernel's clock moves while we yield; the first refused read ends the
  // wait. At most one read more than the yield limit is made.
  u32 polls = 0;
  while (can_read()) {
    yield_now();
    polls = checked_add32(polls, 1);
    if (polls > EXPIRY_POLL_LIMIT) fail("TOKEN-EXPIRY-NEVER-FIRED\n"_b, 7);
  }
  write("TOKEN-EXPIRED-DENIED\n"_b);

  if (cap_revoke(KIND_SPAWN) != 0) fail("TOKEN-REVOKE-FAILED\n"_b, 8);
  if (spawn("/bin/init"_b) != ERR_DENIED) fail("TOKEN-REVOKE-IGNORED\n"_b, 9);
  write("TOKEN-REVOKED-DENIED\n"_b);

  // The kind is gone now: giving it up again is refused, not a no-op.
  if (cap_revoke(KIND_SPAWN) != ERR_DENIED) fail("TOKEN-DOUBLE-REVOKE-ESCAPE\n"_b, 10);
  if (cap_revoke(KIND_NONE) != ERR_INVALID) fail("TOKEN-BAD-KIND-ESCAPE\n"_b, 11);

  write("TOKEN-ENFORCEMENT-OK\n"_b);
  exit(0);
}
