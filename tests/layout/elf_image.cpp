/*
 * Reads a file whole into memory and parses ELF64 structures out of that buffer, checking every
 * offset and length with fits before read_at copies from it. load takes the header and program
 * headers; symbol walks section headers for symbol tables and their linked string tables; contents
 * slices a segment's file bytes.
 */
#include "elf_image.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Subtracts instead of adding offset and length, so a huge length cannot wrap: offset 10 and
// length 2^64-1 against 100 bytes fails at the second test.
bool fits(const std::vector<std::uint8_t>& bytes, std::uint64_t offset, std::uint64_t length) {
  return offset <= bytes.size() && length <= bytes.size() - offset;
}

template <typename T>
T read_at(const std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
  // Does no bounds check of its own, so callers must call fits first; memcpy lets the offset be
  // unaligned.
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace

std::optional<ElfImage> ElfImage::load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  ElfImage image;
  image.path = path;
  image.bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (!fits(image.bytes, 0, sizeof(Elf64_Ehdr))) return std::nullopt;
  image.header = read_at<Elf64_Ehdr>(image.bytes, 0);
  const Elf64_Ehdr& h = image.header;
  if (h.e_phentsize != sizeof(Elf64_Phdr) || !fits(image.bytes, h.e_phoff, std::uint64_t(h.e_phnum) * sizeof(Elf64_Phdr)))
    return std::nullopt;
  for (unsigned i = 0; i < h.e_phnum; ++i)
    image.segments.push_back(read_at<Elf64_Phdr>(image.bytes, h.e_phoff + i * sizeof(Elf64_Phdr)));
  return image;
}

std::optional<std::uint64_t> ElfImage::symbol(const std::string& name) const {
  const Elf64_Ehdr& h = header;
  if (h.e_shentsize != sizeof(Elf64_Shdr) || !fits(bytes, h.e_shoff, std::uint64_t(h.e_shnum) * sizeof(Elf64_Shdr)))
    return std::nullopt;
  auto section = [&](unsigned i) { return read_at<Elf64_Shdr>(bytes, h.e_shoff + i * sizeof(Elf64_Shdr)); };
  for (unsigned i = 0; i < h.e_shnum; ++i) {
    const Elf64_Shdr symtab = section(i);
    // sh_link must name an existing section before it is read as the string table.
    if (symtab.sh_type != SHT_SYMTAB || symtab.sh_link >= h.e_shnum) continue;
    const Elf64_Shdr strtab = section(symtab.sh_link);
    if (!fits(bytes, symtab.sh_offset, symtab.sh_size) || !fits(bytes, strtab.sh_offset, strtab.sh_size)) continue;
    for (std::uint64_t at = 0; at + sizeof(Elf64_Sym) <= symtab.sh_size; at += sizeof(Elf64_Sym)) {
      const Elf64_Sym sym = read_at<Elf64_Sym>(bytes, symtab.sh_offset + at);
      if (sym.st_shndx == SHN_UNDEF || sym.st_name >= strtab.sh_size) continue;
      const char* text = reinterpret_cast<const char*>(bytes.data() + strtab.sh_offset + sym.st_name);
      // name.size() < room keeps the name and its terminator inside the string table. With room 7,
      // "_start" (6 chars) compares 7 bytes, so "_start2" does not match.
      const std::uint64_t room = strtab.sh_size - sym.st_name;
      if (name.size() < room && std::memcmp(text, name.c_str(), name.size() + 1) == 0) return sym.st_value;
    }
  }
  return std::nullopt;
}

std::vector<std::uint8_t> ElfImage::contents(const Elf64_Phdr& segment) const {
  if (!fits(bytes, segment.p_offset, segment.p_filesz)) return {};
  return std::vector<std::uint8_t>(bytes.begin() + segment.p_offset,
                                   bytes.begin() + segment.p_offset + segment.p_filesz);
}
