// Reading an input file (a manifest, a scenario) as data that may be
// hostile: only a regular file of sane size, and never a wait on a FIFO.
#pragma once

#include <string>

namespace sim::cli {

// The file's bytes. Throws std::runtime_error with one line when it cannot
// be opened, is no regular file (FIFO, device, directory) or is larger than
// kMaxInputFile.
std::string read_regular_file(const std::string& path);

inline constexpr std::size_t kMaxInputFile = std::size_t{16} << 20;

}  // namespace sim::cli
