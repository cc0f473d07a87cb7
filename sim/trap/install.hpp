// Setting the trap backend up inside a program stopped before its first
// instruction, once its platform is in place (platform/layout.hpp), in two
// steps, so that the first can be done once in an image's template
// (runner/templates.hpp) and the second in every copy of it:
//   prepare  the handler's pages at kTrapBase (handler.hpp): its code, the
//            hand-off page's place, the handler stack as the signal stack;
//            the handlers of SIGSYS, of the faults and (with interrupts) of
//            the timer's interrupt; no core file; none of the host's
//            descriptors;
//   arm      what each process has of its own: the hand-off page (a memfd
//            made inside it and mapped at kPageAt) and the doorbell (an
//            eventfd made inside it, at kDoorbellFd), both taken over by
//            the runner through the process's pidfd, and last the seccomp
//            filter.
// Each leaves the registers as they were, so the program starts at its
// entry. Throws RunnerError when the host refuses.
#pragma once

#include <sys/types.h>

namespace sim::trap {

void prepare(pid_t pid, bool interrupts);

// The runner's descriptors of a process's hand-off page and doorbell.
struct OwnPieces {
  int page = -1;
  int doorbell = -1;
};
OwnPieces arm(pid_t pid, int pidfd);

}  // namespace sim::trap
