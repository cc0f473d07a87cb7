/*
 * Reads an executable into memory, capped at 64 MiB, and checks that it is a static little-endian
 * ELF64 x86-64 executable. It then keeps each loadable executable segment's file bytes with its
 * virtual address. read_at bounds-checks every header read against the file size and throws
 * ImageError on a short file. The image is refused unless its entry point lies within some
 * executable segment's file bytes.
 */
#include "ptrace/elf_image.hpp"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {

namespace {
constexpr std::size_t kMaxImage = 64u << 20;

template <typename T>
T read_at(const std::vector<std::uint8_t>& file, std::uint64_t offset, const std::string& path) {
  // Written so that offset plus size never overflows: with a 100-byte file, offset 90 and a
  // 56-byte Elf64_Phdr, 56 > 10 reports truncation.
  if (offset > file.size() || sizeof(T) > file.size() - offset)
    throw ImageError(path + ": truncated ELF file");
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}
}  // namespace

ElfImage read_elf_image(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImageError(path + ": cannot open");
  std::vector<std::uint8_t> file;
  file.reserve(1 << 16);
  char chunk[1 << 16];
  // Runs while a full chunk was read or a final partial read gave bytes; the cap is checked after
  // each chunk, so at most one chunk past it is held.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    file.insert(file.end(), chunk, chunk + in.gcount());
    if (file.size() > kMaxImage) throw ImageError(path + ": larger than any program image");
  }

  auto header = read_at<Elf64_Ehdr>(file, 0, path);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) throw ImageError(path + ": not an ELF file");
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_machine != EM_X86_64)
    throw ImageError(path + ": not an ELF64 x86-64 image");
  if (header.e_type != ET_EXEC) throw ImageError(path + ": not a static, non-relocatable executable");
  // Entries are read at a stride of sizeof(Elf64_Phdr), so any other entry size would misread
  // them.
  if (header.e_phentsize != sizeof(Elf64_Phdr)) throw ImageError(path + ": odd program header size");

  ElfImage image;
  image.path = path;
  image.entry = header.e_entry;
  bool entry_in_code = false;
  for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
    auto segment = read_at<Elf64_Phdr>(file, header.e_phoff + std::uint64_t(i) * sizeof(Elf64_Phdr), path);
    if (segment.p_type == PT_INTERP || segment.p_type == PT_DYNAMIC)
      throw ImageError(path + ": dynamically linked");
    if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
    // Same overflow-safe form as read_at.
    if (segment.p_offset > file.size() || segment.p_filesz > file.size() - segment.p_offset)
      throw ImageError(path + ": code segment outside the file");
    CodeSegment code;
    code.address = segment.p_vaddr;
    code.bytes.assign(file.begin() + std::ptrdiff_t(segment.p_offset),
                      file.begin() + std::ptrdiff_t(segment.p_offset + segment.p_filesz));
    // Only p_filesz counts, so an entry in a segment's zero-filled tail beyond its file bytes is
    // refused.
    if (image.entry >= code.address && image.entry - code.address < code.bytes.size()) entry_in_code = true;
    image.code.push_back(std::move(code));
  }
  if (!entry_in_code) throw ImageError(path + ": entry point outside the code");
  return image;
}

}  // namespace sim
