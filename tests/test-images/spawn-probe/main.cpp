// spawn-probe: spawn and wait as the kernel core gives them. Starts
// /bin/whirl-bounded and waits for it (long enough that the wait blocks; its
// exit status), starts /bin/faultline and waits for it (a child ended by a
// fault has no status), waits for whirl-bounded a second time, for itself
// and for a child that could not be started. Prints one line per result,
// for example on an ordinary profile:
//   SPAWN-PROBE whirl=0
//   SPAWN-PROBE faultline=18446744073709551607
//   SPAWN-PROBE again=18446744073709551612
//   SPAWN-PROBE self=18446744073709551608
//   SPAWN-PROBE missing=18446744073709551612
// and exits 0.
#include "lib.hpp"

using namespace basalt;

namespace {

void report(Bytes label, u64 value) {
  write("SPAWN-PROBE "_b);
  write(label);
  write("="_b);
  write_u64(value);
  write("\n"_b);
}

// The child's status, or the spawn's error when it did not start.
u64 run_child(Bytes path, u64& pid) {
  pid = spawn(path);
  if (is_error(pid)) return pid;
  return wait(pid);
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  u64 whirl = 0, faultline = 0, missing = 0;
  report("whirl"_b, run_child("/bin/whirl-bounded"_b, whirl));
  report("faultline"_b, run_child("/bin/faultline"_b, faultline));
  report("again"_b, wait(whirl));
  report("self"_b, wait(getpid()));
  report("missing"_b, run_child("/bin/no-such-program"_b, missing));
  exit(0);
}
