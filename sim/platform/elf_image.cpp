#include "platform/elf_image.hpp"

#include "model/text.hpp"
#include "platform/x86.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr std::size_t kMaxImage = 64u << 20;
// The lowest address a segment may take (page 0 stays unmapped) and the
// end of the user half.
constexpr std::uint64_t kLowest = 0x10000;
constexpr std::uint64_t kUserEnd = 0x7fff'ffff'f000;


template <typename T>
T read_at(const std::vector<std::uint8_t>& file, std::uint64_t offset, const std::string& path) {
  if (offset > file.size() || sizeof(T) > file.size() - offset)
    throw ImageError(path + ": truncated ELF file");
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

// Opens without blocking (a FIFO would wait for a writer) and accepts only
// a regular file of at most kMaxImage bytes.
std::vector<std::uint8_t> read_image_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw ImageError(path + ": cannot open (" + std::strerror(errno) + ")");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::vector<std::uint8_t> bytes;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) throw ImageError(path + ": not a regular file");
  if (std::uint64_t(info.st_size) > kMaxImage) throw ImageError(path + ": larger than any program image");
  bytes.resize(std::size_t(info.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += std::size_t(n);
  }
  bytes.resize(got);
  return bytes;
}

// The allocated sections with file bytes. Section headers are optional to
// a loader, so a table that cannot be read is noted, never an error.
void read_sections(const std::vector<std::uint8_t>& file, const Elf64_Ehdr& header, ElfImage& image) {
  if (header.e_shoff == 0) {
    image.sections_unread = "it has none";
    return;
  }
  // A count of 0 with a table means the count is kept elsewhere (more than
  // 0xff00 sections): no program of ours, and nothing to guess at.
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 || header.e_shnum >= SHN_LORESERVE ||
      header.e_shoff > file.size() ||
      std::uint64_t(header.e_shnum) * sizeof(Elf64_Shdr) > file.size() - header.e_shoff) {
    image.sections_unread = "its section header table is malformed";
    return;
  }
  for (std::uint16_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    std::memcpy(&section, file.data() + header.e_shoff + std::uint64_t(i) * sizeof(Elf64_Shdr), sizeof section);
    if (!(section.sh_flags & SHF_ALLOC) || section.sh_type == SHT_NOBITS || section.sh_size == 0) continue;
    image.sections.push_back({section.sh_addr, section.sh_offset, section.sh_size,
                              (section.sh_flags & SHF_EXECINSTR) != 0});
  }
  if (image.sections.empty()) image.sections_unread = "it has no allocated sections";
}

}  // namespace

ElfImage read_elf_image(const std::string& path) {
  std::vector<std::uint8_t> file = read_image_file(path);
  ElfImage image;
  image.path = path;

  auto header = read_at<Elf64_Ehdr>(file, 0, path);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) throw ImageError(path + ": not an ELF file");
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_machine != EM_X86_64)
    throw ImageError(path + ": not an ELF64 x86-64 image");
  if (header.e_type != ET_EXEC) throw ImageError(path + ": not a static, non-relocatable executable");
  if (header.e_phentsize != sizeof(Elf64_Phdr)) throw ImageError(path + ": odd program header size");

  image.entry = header.e_entry;
  bool entry_in_code = false;
  // The file ranges of the ELF header and the program header table (sizes
  // as this reader takes them, never as the header claims).
  const std::uint64_t header_ranges[2][2] = {
      {0, sizeof(Elf64_Ehdr)}, {header.e_phoff, header.e_phoff + std::uint64_t(header.e_phnum) * sizeof(Elf64_Phdr)}};
  for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
    auto segment = read_at<Elf64_Phdr>(file, header.e_phoff + std::uint64_t(i) * sizeof(Elf64_Phdr), path);
    if (segment.p_type == PT_INTERP || segment.p_type == PT_DYNAMIC)
      throw ImageError(path + ": dynamically linked");
    if (segment.p_type != PT_LOAD) continue;
    const std::string where = path + ": segment " + std::to_string(i) + " at " + hex(segment.p_vaddr);
    if (segment.p_memsz > kMaxSegmentBytes)
      throw ImageError(where + " maps " + std::to_string(segment.p_memsz) + " bytes, more than the " +
                       std::to_string(kMaxSegmentBytes >> 20) + " MiB a segment may");
    if (segment.p_filesz > segment.p_memsz) throw ImageError(where + " holds more file bytes than memory");
    if (segment.p_vaddr < kLowest) throw ImageError(where + " lies at page 0");
    if (segment.p_vaddr > kUserEnd - segment.p_memsz) throw ImageError(where + " runs past the user half");
    if (segment.p_offset > file.size() || segment.p_filesz > file.size() - segment.p_offset)
      throw ImageError(where + " lies outside the file");
    if (segment.p_offset % kPage != segment.p_vaddr % kPage)
      throw ImageError(where + " is not congruent to its file offset");
    image.loads.push_back({segment.p_vaddr, segment.p_memsz, (segment.p_flags & PF_W) != 0,
                           (segment.p_flags & PF_X) != 0, segment.p_offset, segment.p_filesz});
    for (const auto& range : header_ranges) {
      const std::uint64_t from = std::max(range[0], segment.p_offset);
      const std::uint64_t to = std::min(range[1], segment.p_offset + segment.p_filesz);
      if (from < to) image.file_headers.push_back({segment.p_vaddr + (from - segment.p_offset), to - from});
    }
    if (!(segment.p_flags & PF_X)) continue;
    CodeSegment code;
    code.address = segment.p_vaddr;
    code.offset = segment.p_offset;
    code.bytes.assign(file.begin() + std::ptrdiff_t(segment.p_offset),
                      file.begin() + std::ptrdiff_t(segment.p_offset + segment.p_filesz));
    // The host maps the segment's file pages whole, and zero pages for what
    // lies beyond the file bytes.
    code.mapped_address = segment.p_vaddr & ~(kPage - 1);
    std::uint64_t first = segment.p_offset & ~(kPage - 1);
    std::uint64_t mapped_end = (segment.p_vaddr + segment.p_memsz + kPage - 1) & ~(kPage - 1);
    code.mapped.assign(mapped_end - code.mapped_address, 0);
    std::uint64_t file_end = (segment.p_vaddr + segment.p_filesz + kPage - 1) & ~(kPage - 1);
    for (std::uint64_t at = 0; at < file_end - code.mapped_address && first + at < file.size(); ++at)
      code.mapped[at] = file[first + at];
    if (image.entry >= code.address && image.entry - code.address < code.bytes.size()) entry_in_code = true;
    image.code.push_back(std::move(code));
  }
  if (!entry_in_code) throw ImageError(path + ": entry point outside the code");
  read_sections(file, header, image);
  image.file = std::move(file);
  return image;
}

}  // namespace sim
