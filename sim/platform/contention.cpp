/*
 * Helpers for deciding whether busy-waiting is worthwhile, read from proc text: the runnable count
 * in the load-average line and the state letter in a task's stat line. ProcFile opens its path
 * once and rereads it from offset 0 on every read; TaskProbe and LoadProbe pair such a file with
 * the matching parser.
 */
#include "platform/contention.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace sim {

// For "0.50 0.40 0.30 3/512 1234", the third space leaves at on "3", from_chars reads 3 and stops
// on '/'; a missing field, a non-number or a missing '/' gives nothing.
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

// Spinning pays while the other runnable tasks plus our active spinners fit on the CPUs: runnable
// 6, ours_runnable 2, ours_active 3 and 8 CPUs give 4 + 3 ≤ 8.
bool spinning_pays(unsigned runnable, unsigned ours_runnable, unsigned ours_active, unsigned cpus) {
  const unsigned others = runnable > ours_runnable ? runnable - ours_runnable : 0;
  return others + ours_active <= cpus;
}

std::optional<bool> runnable_in_stat(std::string_view text) {
  // The last ") " is searched for because the parenthesised name may itself contain spaces or
  // parentheses; the state letter comes right after it.
  const std::size_t name_end = text.rfind(") ");
  if (name_end == std::string_view::npos || name_end + 2 >= text.size()) return std::nullopt;
  return text[name_end + 2] == 'R';
}

// fd_ stays negative when open fails, and read then reports nothing.
ProcFile::ProcFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

ProcFile::~ProcFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string_view> ProcFile::read(char (&text)[1024]) const {
  if (fd_ < 0) return std::nullopt;
  // pread from offset 0 fetches fresh contents on every call without seeking, reading at most 1024
  // bytes. The view points into the caller's buffer and is valid only while that buffer lives.
  ssize_t got = ::pread(fd_, text, sizeof text, 0);
  if (got <= 0) return std::nullopt;
  return std::string_view(text, std::size_t(got));
}

std::optional<bool> TaskProbe::runnable() const {
  char text[1024];
  // The view into the stack buffer is parsed before the buffer goes out of scope.
  auto read = stat_.read(text);
  return read ? runnable_in_stat(*read) : std::nullopt;
}

std::optional<unsigned> LoadProbe::runnable() const {
  char text[1024];
  auto read = loadavg_.read(text);
  return read ? runnable_in_loadavg(*read) : std::nullopt;
}

}  // namespace sim
