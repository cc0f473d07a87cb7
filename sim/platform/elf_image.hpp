// A program image as the loader needs it: checked to be a static ELF64
// x86-64 executable of sane size, with its entry point, its loadable
// segments and what the host will map executable for them, and what the
// file says of its own bytes (where its headers are mapped, its sections),
// which prevention uses to tell code from data.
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
  std::uint64_t offset = 0;         // in the file
  std::vector<std::uint8_t> bytes;  // the segment's file bytes
  // What the host maps executable for the segment: its whole pages, file
  // bytes before and after the segment included (zero past the file).
  std::uint64_t mapped_address = 0;
  std::vector<std::uint8_t> mapped;
  bool operator==(const CodeSegment&) const = default;
};

struct LoadSegment {
  std::uint64_t address = 0;
  std::uint64_t size = 0;  // in memory
  bool writable = false;
  bool executable = false;
  std::uint64_t offset = 0;     // of its bytes in the file
  std::uint64_t file_size = 0;  // its bytes in the file; the rest of size is zero
  bool operator==(const LoadSegment&) const = default;
};

// An allocated section with file bytes, as the section headers say:
// unchecked, and untrusted (nothing in the loader needs them).
struct Section {
  std::uint64_t address = 0, offset = 0, size = 0;
  bool executable = false;  // SHF_EXECINSTR
  bool operator==(const Section&) const = default;
};

struct Span {
  std::uint64_t address = 0, size = 0;
  bool operator==(const Span&) const = default;
};

struct ElfImage {
  std::string path;
  std::uint64_t entry = 0;
  std::vector<CodeSegment> code;
  std::vector<LoadSegment> loads;
  // Where segments map the ELF header and the program header table: bytes
  // the loader reads and no processor runs.
  std::vector<Span> file_headers;
  // Empty when the file has no section headers, or none that can be read
  // (`sections_unread` says why).
  std::vector<Section> sections;
  std::string sections_unread;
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
