// Reading an input (a manifest, a scenario, a console log) as data that may
// be hostile: never more than kMaxInput bytes held, whatever the source.
#pragma once

#include <string>

namespace sim::cli {

inline constexpr std::size_t kMaxInput = std::size_t{16} << 20;

// The bytes of a regular file, a FIFO or pipe (a process substitution such
// as <(cmd)), or of standard input for "-". A regular file is measured
// before it is read; a stream is read in blocks and refused as soon as it
// passes the bound, so a huge stream never fills memory. Opening never waits
// for a FIFO's writer: a FIFO nobody writes reads as empty. Throws
// std::runtime_error with one line naming the input when it cannot be
// opened, is a directory or device, or holds more than `limit` bytes.
std::string read_input(const std::string& path, std::size_t limit = kMaxInput);

}  // namespace sim::cli
