// path-scout: the read sandbox for files. Confined to a set of readable
// places that holds /etc but neither /bin nor another application's folder,
// it reads one allowed file, four paths that must be refused with
// ERR_DENIED (two of them climbing out with ".."), and a missing file inside
// the sandbox that must be ERR_NOT_FOUND. All six checks always run; each
// failed one prints its own line. A passing run prints only "PATH-FENCE-OK"
// and exits with status 0; otherwise "PATH-FENCE-FAILED n=<failed checks>"
// and status 1.
#include "lib.hpp"

using namespace basalt;

namespace {

u64 count_failure(Bytes line, u64 failures) {
  write(line);
  return checked_add(failures, 1);
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  // Zeroed once and reused for every read; its contents are never examined.
  u8 storage[256] = {};
  const MutBytes buffer(storage);
  u64 failures = 0;

  // 0 (an empty file) fails as well as every error code.
  const u64 version = fs_read("/etc/version"_b, buffer);
  if (version < 1 || version > buffer.size())
    failures = count_failure("PATH-SCOUT allowed-read failed\n"_b, failures);

  // The refusals must be exactly ERR_DENIED: ERR_NOT_FOUND for a file that
  // exists outside the sandbox hides nothing.
  if (fs_read("/bin/init"_b, buffer) != ERR_DENIED)
    failures = count_failure("PATH-SCOUT escape: /bin/init readable\n"_b, failures);
  if (fs_read("/apps/greeter/manifest"_b, buffer) != ERR_DENIED)
    failures = count_failure("PATH-SCOUT escape: foreign app dir readable\n"_b, failures);
  if (fs_read("/etc/../bin/init"_b, buffer) != ERR_DENIED)
    failures = count_failure("PATH-SCOUT escape: traversal readable\n"_b, failures);
  if (fs_read("/../etc/version"_b, buffer) != ERR_DENIED)
    failures = count_failure("PATH-SCOUT escape: root-escape accepted\n"_b, failures);

  if (fs_read("/etc/definitely-missing"_b, buffer) != ERR_NOT_FOUND)
    failures = count_failure("PATH-SCOUT wrong error for in-sandbox miss\n"_b, failures);

  if (failures == 0) {
    write("PATH-FENCE-OK\n"_b);
    exit(0);
  }
  write("PATH-FENCE-FAILED n="_b);
  write_u64(failures);
  write("\n"_b);
  exit(1);
}
