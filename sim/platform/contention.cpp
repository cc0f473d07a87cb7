#include "platform/contention.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace sim {

std::optional<unsigned> runnable_in_loadavg(std::string_view text) {
  // Three averages, each followed by a space, then "running/total".
  std::size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    at = text.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  unsigned runnable = 0;
  auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), runnable);
  if (error != std::errc{} || end == text.data() + text.size() || *end != '/') return std::nullopt;
  return runnable;
}

bool spinning_pays(unsigned runnable, unsigned ours_runnable, unsigned ours_active, unsigned cpus) {
  const unsigned others = runnable > ours_runnable ? runnable - ours_runnable : 0;
  return others + ours_active <= cpus;
}

std::optional<bool> runnable_in_stat(std::string_view text) {
  const std::size_t name_end = text.rfind(") ");
  if (name_end == std::string_view::npos || name_end + 2 >= text.size()) return std::nullopt;
  return text[name_end + 2] == 'R';
}

namespace {

// The start of a /proc file, up to 1 KiB: enough for the load average and
// for a stat line's state, which follows the pid and a name of at most 16
// bytes.
std::optional<std::string_view> read_proc(int fd, char (&text)[1024]) {
  if (fd < 0) return std::nullopt;
  ssize_t got = ::pread(fd, text, sizeof text, 0);
  if (got <= 0) return std::nullopt;
  return std::string_view(text, std::size_t(got));
}

}  // namespace

TaskProbe::TaskProbe(int pid) : fd_(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC)) {}

TaskProbe::~TaskProbe() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<bool> TaskProbe::runnable() const {
  char text[1024];
  auto read = read_proc(fd_, text);
  return read ? runnable_in_stat(*read) : std::nullopt;
}

LoadProbe::LoadProbe() : fd_(::open("/proc/loadavg", O_RDONLY | O_CLOEXEC)) {}

LoadProbe::~LoadProbe() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<unsigned> LoadProbe::runnable() const {
  char text[1024];
  auto read = read_proc(fd_, text);
  return read ? runnable_in_loadavg(*read) : std::nullopt;
}

}  // namespace sim
