/*
 * Estimates whether busy-waiting is worthwhile from the system's count of runnable tasks.
 * LoadProbe keeps /proc/loadavg open and rereads it on each query.
 */
#include "trap/contention.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

namespace sim::trap {

std::optional<unsigned> runnable_in_loadavg(std::string_view text) {
  // Three averages, each followed by a space, then "running/total".
  std::size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    at = text.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  unsigned runnable = 0;
  // For "0.50 0.40 0.30 3/512 1234" this yields 3.
  auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), runnable);
  if (error != std::errc{} || end == text.data() + text.size() || *end != '/') return std::nullopt;
  return runnable;
}

bool spinning_pays(unsigned runnable, unsigned ours_runnable, unsigned ours_active, unsigned cpus) {
  // The snapshot can count fewer than ours, hence the clamp at 0. For example, 5 runnable with 2
  // of ours and 3 active gives 3+3, which is at most 8 cpus, so spinning pays.
  const unsigned others = runnable > ours_runnable ? runnable - ours_runnable : 0;
  return others + ours_active <= cpus;
}

LoadProbe::LoadProbe() : fd_(::open("/proc/loadavg", O_RDONLY | O_CLOEXEC)) {}

LoadProbe::~LoadProbe() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<unsigned> LoadProbe::runnable() const {
  if (fd_ < 0) return std::nullopt;
  char text[128];
  // pread at offset 0 reads a fresh snapshot without seeking.
  ssize_t got = ::pread(fd_, text, sizeof text, 0);
  if (got <= 0) return std::nullopt;
  return runnable_in_loadavg(std::string_view(text, std::size_t(got)));
}

}  // namespace sim::trap
