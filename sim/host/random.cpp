/*
 * Fills a u64 from getrandom(2), calling it again after a short read or an EINTR until all eight
 * bytes are written.
 */
#include "host/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace sim::host {

u64 random_u64() {
  u64 value = 0;
  auto* bytes = reinterpret_cast<std::uint8_t*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = getrandom(bytes + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  return value;
}

}  // namespace sim::host
