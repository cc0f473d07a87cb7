// Starting a program cheaply: a template process per image. The first start
// of an image (with given settings, under a given backend) executes it and
// sets it up to its first instruction as always (the platform and what the
// backend adds that every start shares), and then keeps that process,
// stopped and traced, as the image's template. Every start forks a new
// process from the template instead: the host copies the template's memory
// (copy-on-write: a handful of small pages), so no exec, no loading, no
// platform set-up is repeated. What a fresh start gives per process is
// given to the copy:
//   - registers exactly as the template's at its first instruction (the
//     planted fork call leaves no trace: its code word is restored);
//   - its own process group and the parent-death signal (fork clears it);
//   - the runner's CPUs of now, not those of the template's creator;
//   - the runner's ptrace options without the template's own (fork events).
// Memory (stack pattern, guards, breakpoints, displaced instructions, the
// backend's pages) and descriptors come from the template as they stood.
// The copy's parent is the runner's process (CLONE_PARENT), so the runner
// waits for it as for any program it started.
//
// A template is made again when the image file changes (its device, inode,
// size, modification or change time), and kept per process: a worker
// process forked from velmora-sim makes its own, since only the tracer can
// fork a template. At most kMaxTemplates live at once; the least recently
// used is ended first.
#pragma once

#include <sys/types.h>
#include <sys/user.h>

#include <cstddef>
#include <functional>
#include <string>

#include "platform/layout.hpp"
#include "platform/settings.hpp"

namespace sim {

// A traced process stopped at its first instruction, and its platform.
struct PreparedProcess {
  pid_t host = 0;
  Platform platform;
};

inline constexpr std::size_t kMaxTemplates = 64;

// A new process from the template of (path, settings, variant): `variant`
// names what the backend adds (its name, say, and its options); `make`
// starts and prepares a fresh process when there is no template yet (it
// throws as a start does: ImageError, RunnerError). The new process is
// stopped at its first instruction, traced, as `make` would leave it.
PreparedProcess start_prepared(const std::string& path, const ProgramSettings& settings, const std::string& variant,
                               const std::function<PreparedProcess()>& make);

// Ends every template of this process (tests; velmora-sim's end does it too:
// a tracer's end kills its tracees).
void end_templates();

}  // namespace sim
