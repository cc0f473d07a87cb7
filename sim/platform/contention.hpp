// Whether spinning can pay. A runner that spins for requests, and the other
// side that spins for its answer (the trap backend's handler, the qemu
// backend's stub), win only while each has a CPU of its own: a spinner that
// shares its CPU holds off the very peer it waits for, and on a machine
// where tasks queue for a CPU it takes the time of others and is itself
// preempted for whole time slices. A runner samples the host's count of
// runnable tasks and spins (and lets the other side spin) only while its
// own tasks would all find a CPU beside everybody else's.
#pragma once

#include <optional>
#include <string_view>

namespace sim {

// The runnable tasks in the text of /proc/loadavg ("0.52 0.58 0.59 3/120
// 4567": the fourth field's first number, which counts the reader itself).
std::optional<unsigned> runnable_in_loadavg(std::string_view text);

// Whether spinning pays: of the runnable tasks, ours_runnable are the
// runner's (itself and its programs not asleep); the others plus
// ours_active (the runner and every program not blocked in a call, as
// they would run if they spun) must fit on the CPUs.
bool spinning_pays(unsigned runnable, unsigned ours_runnable, unsigned ours_active, unsigned cpus);

// Whether the task whose /proc/<pid>/stat this is ("4567 (name) R 1 ...")
// is runnable (state R); nothing for a text that is not one. The name may
// hold spaces and parentheses: the state follows the last ") ".
std::optional<bool> runnable_in_stat(std::string_view text);

// Whether one task is runnable now, read from its /proc/<pid>/stat through
// a descriptor kept open (the task's own flags cannot be trusted, and lag
// behind a wake-up the task has not yet run after). Nothing once the task
// is gone or the host does not say.
class TaskProbe {
 public:
  explicit TaskProbe(int pid);
  ~TaskProbe();
  TaskProbe(const TaskProbe&) = delete;
  TaskProbe& operator=(const TaskProbe&) = delete;
  std::optional<bool> runnable() const;

 private:
  int fd_ = -1;
};

// Reads the runnable count of the host, through a descriptor kept open.
class LoadProbe {
 public:
  LoadProbe();
  ~LoadProbe();
  LoadProbe(const LoadProbe&) = delete;
  LoadProbe& operator=(const LoadProbe&) = delete;
  // Nothing when the host does not say (no /proc).
  std::optional<unsigned> runnable() const;

 private:
  int fd_ = -1;
};

}  // namespace sim
