// ceiling-scout: cap_restrict only ever narrows. It narrows its file-read
// capability to the use right alone, then asks for the grant right back,
// which must be refused and must not be regained; it revokes its spawn
// capability, then asks cap_restrict for that kind, which must be refused
// and must not revive it. What the kernel lets the program do is checked
// before and after each request, not only the answer: before, so that a
// narrowing or revoke that never took effect is not blamed on the request.
// A passing run prints "CEILING-RIGHTS-DENIED", "CEILING-KIND-DENIED" and
// "CEILING-OK", and exits with status 0. The first unexpected answer prints
// its step's marker and exits with that step's status.
//
// What it tells apart: a cap_restrict that grants what is asked (status 3
// for a right, 8 for a kind), one that answers ERR_DENIED but grants anyway
// (4, 9), a refusal that takes the kind away (5), a narrowing answered 0 but
// ignored (2), and, on the way, a revoke that is ignored (7).
#include "lib.hpp"

using namespace basalt;

namespace {

constexpr u64 KIND_FILE_READ = 0;
constexpr u64 KIND_SPAWN = 5;
constexpr u64 RIGHT_GRANT = 1;  // the kind may be handed to a child
constexpr u64 RIGHT_USE = 2;    // the calls the kind governs may be made
constexpr u64 MASK_FILE_READ = u64{1} << KIND_FILE_READ;

// No image lives here: a spawn the kernel lets through ends in "not found"
// without starting anything, so only a refusal answers ERR_DENIED.
Bytes missing_image() { return "/bin/never-existed"_b; }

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
  if (cap_restrict(KIND_FILE_READ, RIGHT_USE, 0) != 0) fail("CEILING-NARROW-FAILED\n"_b, 1);
  // Without the grant right the kind cannot go into a child's mask; the
  // spawn right itself is still held, so nothing else refuses this. Checked
  // before the widening too, so that a narrowing the kernel ignored is not
  // taken for a widening.
  if (spawn_caps(missing_image(), MASK_FILE_READ) != ERR_DENIED) fail("CEILING-NARROW-IGNORED\n"_b, 2);
  if (cap_restrict(KIND_FILE_READ, RIGHT_USE | RIGHT_GRANT, 0) != ERR_DENIED)
    fail("CEILING-RIGHTS-WIDENED\n"_b, 3);
  if (spawn_caps(missing_image(), MASK_FILE_READ) != ERR_DENIED) fail("CEILING-GRANT-REGAINED\n"_b, 4);
  // The refused call changed nothing: the use right is still there.
  if (!can_read()) fail("CEILING-READ-LOST\n"_b, 5);
  write("CEILING-RIGHTS-DENIED\n"_b);

  // Likewise the revoke is seen to take effect before the kind is asked for.
  if (cap_revoke(KIND_SPAWN) != 0) fail("CEILING-REVOKE-FAILED\n"_b, 6);
  if (spawn(missing_image()) != ERR_DENIED) fail("CEILING-REVOKE-IGNORED\n"_b, 7);
  if (cap_restrict(KIND_SPAWN, RIGHT_USE, 0) != ERR_DENIED) fail("CEILING-KIND-WIDENED\n"_b, 8);
  if (spawn(missing_image()) != ERR_DENIED) fail("CEILING-SPAWN-REGAINED\n"_b, 9);
  write("CEILING-KIND-DENIED\n"_b);

  write("CEILING-OK\n"_b);
  exit(0);
}
