// Setting the trap backend up inside a program stopped after exec, once
// its platform is in place (ptrace/platform.hpp): the handler's pages at
// kTrapBase (handler.hpp), the hand-off page mapped from the descriptor
// kPageFd, which is closed afterwards, the handler stack as the signal
// stack, the handlers of SIGSYS, of the faults and (with interrupts) of
// the timer's interrupt, and last the seccomp filter. The registers are left
// as they were, so the program starts at its entry. Throws RunnerError when
// the host refuses.
#pragma once

#include <sys/types.h>

namespace sim::trap {

void install(pid_t pid, bool interrupts);

}  // namespace sim::trap
