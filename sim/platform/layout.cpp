#include "platform/layout.hpp"

#include "platform/x86.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "model/text.hpp"
#include "platform/elf_image.hpp"
#include "platform/tracee.hpp"
#include "platform/umip.hpp"

namespace sim {

namespace {

constexpr std::uint64_t kSyscallInsn = 0x050F;  // 0f 05, little-endian

}  // namespace

// The images have no spare syscall instruction of their own (treadmill has
// none at all), hence the planting.
std::uint64_t host_syscall(pid_t pid, const user_regs_struct& saved, std::uint64_t site, std::uint64_t number,
                           std::uint64_t a0, std::uint64_t a1, std::uint64_t a2, std::uint64_t a3,
                           std::uint64_t a4, std::uint64_t a5) {
  std::uint64_t original = peek_word(pid, site);
  poke_word(pid, site, (original & ~std::uint64_t{0xFFFF}) | kSyscallInsn);
  user_regs_struct regs = saved;
  regs.rip = site;
  regs.orig_rax = ~0ull;  // not inside a call: no restart logic applies
  regs.rax = number;
  regs.rdi = a0;
  regs.rsi = a1;
  regs.rdx = a2;
  regs.r10 = a3;
  regs.r8 = a4;
  regs.r9 = a5;
  set_regs(pid, regs);
  if (ptrace(PTRACE_SINGLESTEP, pid, nullptr, nullptr) != 0)
    throw RunnerError(std::string("PTRACE_SINGLESTEP: ") + std::strerror(errno));
  int status = 0;
  while (waitpid(pid, &status, __WALL) < 0)
    if (errno != EINTR) throw RunnerError(std::string("waitpid in set-up: ") + std::strerror(errno));
  if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP)
    throw RunnerError("set-up system call " + std::to_string(number) + " did not stop (status " +
                      std::to_string(status) + ")");
  std::uint64_t result = get_regs(pid).rax;
  poke_word(pid, site, original);
  return result;
}

namespace {

struct Mapping {
  std::uint64_t start = 0, end = 0;
  bool writable = false, executable = false;
  std::string name;
};

std::vector<Mapping> mappings(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<Mapping> found;
  std::string line;
  while (std::getline(maps, line)) {
    Mapping mapping;
    std::size_t dash = line.find('-');
    mapping.start = std::stoull(line.substr(0, dash), nullptr, 16);
    mapping.end = std::stoull(line.substr(dash + 1), nullptr, 16);
    std::size_t perms = line.find(' ');
    if (perms != std::string::npos && perms + 3 < line.size()) {
      mapping.writable = line[perms + 2] == 'w';
      mapping.executable = line[perms + 3] == 'x';
    }
    std::size_t name = line.find_first_of("[/");
    if (name != std::string::npos) mapping.name = line.substr(name);
    found.push_back(mapping);
  }
  return found;
}

// What exec left beside the image that a velmora program has no business
// seeing: the host's stack (arguments, environment, auxiliary vector) and
// its vDSO.
bool left_by_exec(const std::string& name) {
  return name == "[stack]" || name == "[vdso]" || name.starts_with("[vvar");
}

// Reads the process's memory whatever its protection (as its tracer may).
bool read_mapped(pid_t pid, std::uint64_t address, std::vector<std::uint8_t>& bytes) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, off_t(address + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  return got == bytes.size();
}

// Writes one byte of code, whatever its protection; answers the byte it
// replaced.
std::uint8_t poke_byte(pid_t pid, std::uint64_t address, std::uint8_t byte) {
  std::uint64_t aligned = address & ~std::uint64_t{7};  // an aligned word never crosses a page
  unsigned shift = unsigned(address - aligned) * 8;
  std::uint64_t word = peek_word(pid, aligned);
  poke_word(pid, aligned, (word & ~(std::uint64_t{0xFF} << shift)) | (std::uint64_t{byte} << shift));
  return std::uint8_t(word >> shift);
}

// Fills bytes of code with int3 a word at a time, whatever their protection.
void fill_int3(pid_t pid, std::uint64_t address, std::uint64_t size) {
  const std::uint64_t end = address + size;
  for (std::uint64_t aligned = address & ~std::uint64_t{7}; aligned < end; aligned += 8) {
    std::uint64_t word = peek_word(pid, aligned);
    for (unsigned i = 0; i < 8; ++i)
      if (aligned + i >= address && aligned + i < end)
        word = (word & ~(std::uint64_t{0xFF} << (8 * i))) | (std::uint64_t{kInt3} << (8 * i));
    poke_word(pid, aligned, word);
  }
}

// The displaced instructions' pages, written while writable and then made
// read-and-execute (the copies), inaccessible (the page between) and
// read-only (their constants); the scratch page stays writable. Then the
// jumps over the image's code.
void map_displaced(pid_t pid, const user_regs_struct& saved, std::uint64_t site, const ElfImage& image,
                   const UmipGuard& guard) {
  const std::uint64_t at = guard.pages.code_at, data_at = at + kDisplacedDataOffset;
  std::uint64_t mapped = host_syscall(pid, saved, site, SYS_mmap, at, kDisplacedSize, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, ~0ull, 0);
  if (mapped != at)
    throw ImageError(image.path + ": no room for displaced instructions at " + hex(at) + " (host error " +
                     std::to_string(-std::int64_t(mapped)) + ")");
  std::vector<std::uint8_t> code = guard.pages.code, data = guard.pages.data;
  code.resize(kPage, kInt3);
  data.resize(kPage, 0);
  TraceeMemory memory(pid);
  if (!memory.write(at, code) || !memory.write(data_at, data))
    throw RunnerError("cannot write the displaced instructions");
  if (host_syscall(pid, saved, site, SYS_mprotect, at, kPage, PROT_READ | PROT_EXEC) != 0 ||
      host_syscall(pid, saved, site, SYS_mprotect, at + kPage, data_at - at - kPage, PROT_NONE) != 0 ||
      host_syscall(pid, saved, site, SYS_mprotect, data_at, kPage, PROT_READ) != 0)
    throw RunnerError("cannot protect the displaced instructions");
  for (const CodePatch& patch : guard.patches)
    for (std::size_t i = 0; i < patch.bytes.size(); ++i) poke_byte(pid, patch.address + i, patch.bytes[i]);
}

}  // namespace

Platform prepare_platform(pid_t pid, const ElfImage& image, const ProgramSettings& settings) {
  if (settings.stack_pages == 0 || settings.stack_pages > 4096)
    throw RunnerError("stack pages must be from 1 to 4096");
  user_regs_struct saved = get_regs(pid);
  if (saved.rip != image.entry)
    throw RunnerError(image.path + ": stopped at " + hex(saved.rip) + ", not at the entry");
  // The aligned word holding the entry lies in the entry's own page, which
  // is mapped and executable.
  std::uint64_t site = image.entry & ~std::uint64_t{7};

  Platform platform;
  platform.stack_top = kStackTop;
  std::uint64_t below = settings.guard ? 1 : kNoGuardPages;  // guard page, or mapped pages
  std::uint64_t region = kStackTop - (settings.stack_pages + below) * kPage;
  std::uint64_t mapped = host_syscall(pid, saved, site, SYS_mmap, region, (settings.stack_pages + below) * kPage,
                                      PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                                      ~0ull, 0);
  // The image's own segments are what can stand in the way (or its size
  // against the address-space limit): the image's fault, not the runner's.
  if (mapped != region)
    throw ImageError(image.path + ": the stack cannot be mapped at " + hex(region) + " (host error " +
                     std::to_string(-std::int64_t(mapped)) + "; does a segment lie there?)");
  if (settings.guard) {
    // Reserved and inaccessible rather than unmapped, so nothing can ever be
    // placed there; any access faults exactly as on an unmapped page.
    std::uint64_t result = host_syscall(pid, saved, site, SYS_mprotect, region, kPage, PROT_NONE);
    if (result != 0) throw RunnerError("cannot protect the guard page");
    platform.guard = region;
    platform.stack_low = region + kPage;
  } else {
    platform.stack_low = region;
  }
  // From here on the set-up calls run on the new stack.
  saved.rsp = kStackTop - 8;
  for (const Mapping& mapping : mappings(pid)) {
    if (mapping.start < kPage) throw ImageError(image.path + ": page 0 is mapped (" + mapping.name + ")");
    if (left_by_exec(mapping.name) &&
        host_syscall(pid, saved, site, SYS_munmap, mapping.start, mapping.end - mapping.start, 0) != 0)
      throw RunnerError("cannot unmap " + mapping.name);
  }

  // Nothing writable runs: not the stack (a host that reads "readable" as
  // "executable" for an image without a stack note would make it so), not
  // any segment. The vsyscall page is the host's and cannot be written.
  for (const Mapping& mapping : mappings(pid))
    if (mapping.writable && mapping.executable)
      throw ImageError(image.path + ": the mapping at " + hex(mapping.start) + " " + mapping.name +
                       " would be writable and executable");

  if (settings.umip) {
    // The code as it is mapped now, not as the file was read: whatever the
    // file became in between, or what the host zeroed, is what runs.
    ElfImage mapped = image;
    for (CodeSegment& segment : mapped.code) {
      if (!read_mapped(pid, segment.address, segment.bytes) || !read_mapped(pid, segment.mapped_address, segment.mapped))
        throw ImageError(image.path + ": its code at " + hex(segment.address) + " is not mapped as the file says");
    }
    UmipGuard guard = guard_prevented_instructions(mapped);
    platform.breakpoints = std::move(guard.breakpoints);
    for (std::uint64_t address : platform.breakpoints) platform.replaced.push_back(poke_byte(pid, address, kInt3));
    for (const Span& span : guard.fills) fill_int3(pid, span.address, span.size);
    for (const Span& pages : guard.data_pages)
      if (host_syscall(pid, saved, site, SYS_mprotect, pages.address, pages.size, PROT_READ) != 0)
        throw RunnerError("cannot take the execute right from the data pages at " + hex(pages.address));
    // A fetch from a prevented opcode there faults; it is reported as the
    // planted breakpoints are.
    for (std::uint64_t address : guard.unplanted) {
      platform.breakpoints.push_back(address);
      platform.replaced.push_back(std::uint8_t(peek_word(pid, address & ~std::uint64_t{7}) >> (8 * (address & 7))));
    }
    if (!guard.patches.empty()) map_displaced(pid, saved, site, image, guard);
    for (const CodePatch& patch : guard.patches)
      platform.moved.push_back({patch.address, patch.size, patch.original, patch.standing_in});
  }

  // The pattern everywhere but the top word, which reads as a null return
  // address: a program that returned from _start would fault at address 0.
  std::vector<std::uint8_t> fill(platform.stack_top - platform.stack_low, kStackPattern);
  std::memset(fill.data() + fill.size() - 8, 0, 8);
  TraceeMemory memory(pid);
  if (!memory.write(platform.stack_low, fill)) throw RunnerError("cannot fill the stack");

  user_regs_struct start = saved;
  start.rsp = platform.stack_top - 8;  // as if called: rsp + 8 is 16-byte aligned
  start.orig_rax = ~0ull;
  set_regs(pid, start);
  return platform;
}

std::uint64_t stack_high_water(pid_t pid, const Platform& platform) {
  std::uint64_t length = platform.stack_top - 8 - platform.stack_low;
  std::vector<std::uint8_t> bytes(length);
  TraceeMemory memory(pid);
  if (!memory.read(platform.stack_low, bytes)) return 0;
  for (std::uint64_t i = 0; i < length; ++i)
    if (bytes[i] != kStackPattern) return length - i;
  return 0;
}

}  // namespace sim
