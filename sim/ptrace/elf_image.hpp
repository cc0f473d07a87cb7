// A program image as the loader needs it: checked to be a static ELF64
// x86-64 executable, with its entry point and its executable segments.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

struct CodeSegment {
  std::uint64_t address = 0;
  std::vector<std::uint8_t> bytes;  // the segment's file bytes
};

struct ElfImage {
  std::string path;
  std::uint64_t entry = 0;
  std::vector<CodeSegment> code;
};

class ImageError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads and checks the image at path; throws ImageError saying what is wrong
// (missing, not ELF64 x86-64, not a static executable, entry outside code).
ElfImage read_elf_image(const std::string& path);

}  // namespace sim
