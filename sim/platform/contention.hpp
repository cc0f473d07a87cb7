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
#include <string>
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

// A /proc file kept open, read from its start: up to 1 KiB, enough for the
// load average and for a stat line's state (after the pid and a name of at
// most 16 bytes). Nothing when it cannot be opened or read.
class ProcFile {
 public:
  explicit ProcFile(const std::string& path);
  ~ProcFile();
  ProcFile(const ProcFile&) = delete;
  ProcFile& operator=(const ProcFile&) = delete;
  std::optional<std::string_view> read(char (&text)[1024]) const;

 private:
  int fd_ = -1;
};

// Whether one task is runnable now, read from its /proc/<pid>/stat (the
// task's own flags cannot be trusted, and lag behind a wake-up the task has
// not yet run after). Nothing once the task is gone or the host does not
// say.
class TaskProbe {
 public:
  explicit TaskProbe(int pid) : stat_("/proc/" + std::to_string(pid) + "/stat") {}
  std::optional<bool> runnable() const;

 private:
  ProcFile stat_;
};

// The runnable count of the host, from /proc/loadavg; nothing when the host
// does not say.
class LoadProbe {
 public:
  LoadProbe() : loadavg_("/proc/loadavg") {}
  std::optional<unsigned> runnable() const;

 private:
  ProcFile loadavg_;
};

}  // namespace sim
