// basalt's gate for the programs built for the host: every call goes to the
// in-process runner (in_process.cpp), which answers it from the kernel
// model. Replaces gate.cpp.
#include "lib.hpp"

namespace e2e {
basalt::u64 in_process_call(basalt::u64 number, basalt::u64 a0, basalt::u64 a1, basalt::u64 a2);
}

namespace basalt {

u64 raw_syscall(u64 number, u64 a0, u64 a1, u64 a2) { return e2e::in_process_call(number, a0, a1, a2); }

}  // namespace basalt
