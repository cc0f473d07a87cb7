// A program image as the loader needs it: checked to be a static ELF64
// x86-64 executable of sane size, with its entry point, its loadable
// segments and what the host will map executable for them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// An image segment may map at most this much (a setting of the loader).
inline constexpr std::uint64_t kMaxSegmentBytes = std::uint64_t{16} << 20;

struct CodeSegment {
  std::uint64_t address = 0;
  std::vector<std::uint8_t> bytes;  // the segment's file bytes
  // What the host maps executable for the segment: its whole pages, file
  // bytes before and after the segment included (zero past the file).
  std::uint64_t mapped_address = 0;
  std::vector<std::uint8_t> mapped;
};

struct LoadSegment {
  std::uint64_t address = 0;
  std::uint64_t size = 0;  // in memory
  bool writable = false;
  bool executable = false;
  std::uint64_t offset = 0;     // of its bytes in the file
  std::uint64_t file_size = 0;  // its bytes in the file; the rest of size is zero
};

struct ElfImage {
  std::string path;
  std::uint64_t entry = 0;
  std::vector<CodeSegment> code;
  std::vector<LoadSegment> loads;
  std::vector<std::uint8_t> file;  // the whole file as read, for a loader of its own
};

class ImageError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads and checks the image at path; throws ImageError saying what is wrong
// (missing, no regular file, not ELF64 x86-64, not a static executable,
// entry outside code, a segment at page 0, past the user half or larger
// than kMaxSegmentBytes). Never blocks on what is no regular file.
ElfImage read_elf_image(const std::string& path);

}  // namespace sim
