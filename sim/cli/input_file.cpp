/*
 * Reads one input into memory with a size bound, refusing anything but a regular file, FIFO,
 * socket or, for "-", a character device. read_input opens the path (or duplicates standard
 * input), checks the descriptor's kind and, for a regular file, its size, then reads 64 KiB blocks
 * until end of file, waiting with poll whenever a nonblocking stream has nothing yet. Every
 * failure becomes one std::runtime_error whose text names the input.
 */
#include "cli/input_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim::cli {

namespace {

// Whole mebibytes print as MiB, anything else as bytes: 16 << 20 gives "16 MiB", 1000 gives "1000
// bytes".
std::string size_text(std::size_t bytes) {
  return bytes % (std::size_t{1} << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

std::string read_input(const std::string& path, std::size_t limit) {
  const bool standard_input = path == "-";
  const std::string name = standard_input ? "standard input" : path;
  auto failure = [&](const std::string& why) { return std::runtime_error("cannot read " + name + ": " + why); };
  auto too_large = [&] {
    return failure("larger than " + size_text(limit) + " (give a part of it, e.g. through tail -c " +
                   std::to_string(limit) + ")");
  };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = standard_input ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw failure(std::strerror(errno));
  // Closes the descriptor on every way out of the function, including each throw below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (fstat(fd, &info) != 0) throw failure(std::strerror(errno));
  const bool regular = S_ISREG(info.st_mode);
  // A character device is let through only for standard input, such as a terminal; any other
  // device or a directory is refused before reading.
  if (!regular && !S_ISFIFO(info.st_mode) && !S_ISSOCK(info.st_mode) && !(standard_input && S_ISCHR(info.st_mode)))
    throw failure(S_ISDIR(info.st_mode) ? "a directory" : "not a regular file, FIFO or pipe");
  // A regular file too large is refused before a byte is read; streams are checked block by block
  // further down.
  if (regular && std::size_t(info.st_size) > limit) throw too_large();

  std::string text;
  char block[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    // Reached because the FIFO was opened nonblocking; a read with no data yet fails with EAGAIN
    // instead of waiting.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A writer holds the stream open and has nothing more yet.
      pollfd wait{fd, POLLIN, 0};
      // Waits without a timeout until data or end of stream; an interrupted poll simply loops back
      // to read.
      if (::poll(&wait, 1, -1) < 0 && errno != EINTR) throw failure(std::strerror(errno));
      continue;
    }
    if (n < 0) throw failure(std::strerror(errno));
    if (n == 0) break;
    // Checked before appending, so text never holds more than limit bytes; a stream of exactly
    // limit bytes is accepted.
    if (text.size() + std::size_t(n) > limit) throw too_large();
    text.append(block, std::size_t(n));
  }
  return text;
}

}  // namespace sim::cli
