/*
 * Builds a program's page table in guest RAM and reads or writes through it as ring 3 would. The
 * constructor takes a root page from the pool, installs the kernel's top-level entry, checks the
 * segments against the stack region and the address-space limit, then maps each segment page by
 * page and fills the stack. map() walks or creates the three upper levels and fills one leaf page,
 * and every page it takes is recorded so release() can give them all back. GuestMemory walks the
 * same tables with the user and write bits checked and splits each access at page boundaries.
 */
#include "qemu/address_space.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "model/text.hpp"
#include "platform/errors.hpp"
#include "platform/layout.hpp"
#include "qemu/protocol.hpp"

namespace sim::qemu {

namespace {

// Assumes kGuestPage is a power of two; for 4096 the mask is 0xfff.
constexpr std::uint64_t kPageMask = kGuestPage - 1;
// The lower half: what ring 3 may ever reach.
constexpr std::uint64_t kUserHalfEnd = 0x8000'0000'0000;

// With 4096-byte pages, page_down(0x1234) is 0x1000 and page_up(0x1234) is 0x2000; an aligned
// value is left as it is.
std::uint64_t page_down(std::uint64_t value) { return value & ~kPageMask; }
std::uint64_t page_up(std::uint64_t value) { return (value + kPageMask) & ~kPageMask; }

// Nine bits of the address per level, from bit 12 up: level 3 takes bits 39 to 47, level 0 bits 12
// to 20.
unsigned index_at(std::uint64_t address, int level) { return unsigned(address >> (12 + 9 * level)) & 511; }

// The page at `page` of a segment as the host's loader maps it: the whole
// file page for the part backed by the file (bytes before and after the
// segment included, zero past the end of the file), the rest zero; a
// segment with bytes beyond its file part has the last file page zeroed
// from there on.
std::array<std::uint8_t, kGuestPage> segment_page(const ElfImage& image, const LoadSegment& segment,
                                                  std::uint64_t page) {
  std::array<std::uint8_t, kGuestPage> bytes{};
  const std::uint64_t first = page_down(segment.address);
  const std::uint64_t file_end = page_up(segment.address + segment.file_size);
  if (segment.file_size == 0 || page >= file_end) return bytes;
  // The file page pairs page_down(segment.offset) with the segment's first page, so each page's
  // bytes come from the same distance into the file as into memory.
  const std::uint64_t offset = page_down(segment.offset) + (page - first);
  if (offset < image.file.size()) {
    const std::uint64_t count = std::min<std::uint64_t>(kGuestPage, image.file.size() - offset);
    std::memcpy(bytes.data(), image.file.data() + offset, count);
  }
  const std::uint64_t data_end = segment.address + segment.file_size;
  // For example, address 0x401100 with file_size 0x200 and size 0x1000 gives data_end 0x401300:
  // page 0x401000 keeps its first 0x300 bytes and has the rest zeroed.
  if (segment.size > segment.file_size && page <= data_end && data_end < page + kGuestPage)
    std::memset(bytes.data() + (data_end - page), 0, page + kGuestPage - data_end);
  return bytes;
}

}  // namespace

AddressSpace::AddressSpace(GuestRam& ram, PagePool& pool, std::uint64_t kernel_pml4e, const ElfImage& image,
                           const ProgramSettings& program)
    : ram_(ram), pool_(pool), entry_(image.entry) {
  // Stack size is checked before anything is taken, so this throw has nothing to give back.
  if (program.stack_pages == 0 || program.stack_pages > 4096) throw RunnerError("stack pages must be from 1 to 4096");
  try {
    // The root is taken first, so every later failure can go through release().
    root_ = take();
    // Byte offset 8 * 511 is slot 511, the top-level entry reserved for the kernel.
    if (!ram_.store(root_ + 8 * 511, kernel_pml4e)) throw RunnerError("the page-table root lies outside guest RAM");

    // The stack region: the stack, and below it the guard page (left
    // unmapped) or the pages mapped instead of one.
    stack_top_ = kStackTop;
    const std::uint64_t below = program.guard ? 1 : kNoGuardPages;
    const std::uint64_t region = kStackTop - (program.stack_pages + below) * kPage;
    // For example, 2 stack pages with a guard give region = kStackTop - 3 pages and stack_low_ one
    // page higher, so only the two stack pages are mapped. Without a guard, kNoGuardPages extra
    // pages are mapped and stack_low_ is region itself.
    stack_low_ = program.guard ? region + kPage : region;

    std::uint64_t mapped_bytes = 0;
    for (const LoadSegment& segment : image.loads) {
      const std::uint64_t start = page_down(segment.address), end = page_up(segment.address + segment.size);
      // Half-open overlap test of [start, end) against [region, kStackTop), which includes the
      // guard page.
      if (start < kStackTop && end > region)
        throw ImageError(image.path + ": the stack cannot be mapped at " + hex(region) +
                         " (a segment lies there)");
      if (segment.writable && segment.executable)
        throw ImageError(image.path + ": the segment at " + hex(segment.address) +
                         " would be writable and executable");
      // Each segment counts its whole page span, so a page shared by two segments is counted
      // twice.
      mapped_bytes += end - start;
    }
    // The unmapped guard page does not count against the limit.
    mapped_bytes += kStackTop - stack_low_;
    if (mapped_bytes > program.address_space_bytes)
      throw ImageError(image.path + ": needs " + std::to_string(mapped_bytes) +
                       " bytes of address space, more than its limit of " +
                       std::to_string(program.address_space_bytes));

    // In the file's order, a later segment taking a page from an earlier
    // one, as the host's loader maps them.
    for (const LoadSegment& segment : image.loads)
      for (std::uint64_t page = page_down(segment.address); page < segment.address + segment.size; page += kPage) {
        std::array<std::uint8_t, kGuestPage> bytes = segment_page(image, segment, page);
        // A page already mapped by an earlier segment keeps its physical page, but gets the later
        // segment's bytes and permissions.
        map(page, bytes, segment.writable, segment.executable);
      }

    // The fill pattern everywhere but the top word, which reads as a null
    // return address: a program that returned from _start faults at 0.
    std::array<std::uint8_t, kGuestPage> fill;
    fill.fill(kStackPattern);
    for (std::uint64_t page = stack_low_; page < kStackTop; page += kPage) {
      // The fill array is reused across iterations, and only the last page (the one just under
      // kStackTop) gets the zeroed top word.
      if (page + kPage == kStackTop) std::memset(fill.data() + kGuestPage - 8, 0, 8);
      map(page, fill, true, false);
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the pages taken so far are given
    // back here.
    release();
    throw;
  }
}

AddressSpace::~AddressSpace() { release(); }

void AddressSpace::release() {
  // Clearing the list keeps a second call from giving any page back twice.
  for (std::uint64_t page : pages_) pool_.give(page);
  pages_.clear();
}

std::uint64_t AddressSpace::take() {
  std::optional<std::uint64_t> page = pool_.take();
  if (!page) throw RunnerError("guest RAM is full");
  // Recorded before it is used, so a throw later in map() still lets release() return the page.
  pages_.push_back(*page);
  return *page;
}

// Intermediate entries grant everything; the last level decides.
void AddressSpace::map(std::uint64_t address, std::span<const std::uint8_t> bytes, bool writable, bool executable) {
  std::uint64_t table = root_;
  for (int level = 3; level > 0; --level) {
    const std::uint64_t slot = table + 8 * index_at(address, level);
    std::uint64_t entry = 0;
    if (!ram_.load(slot, entry)) throw RunnerError("a page table lies outside guest RAM");
    if (!(entry & kPtePresent)) {
      // A new table is zero-filled by the pool, so all of its entries start out not present.
      entry = take() | kPtePresent | kPteWrite | kPteUser;
      ram_.store(slot, entry);
    }
    table = entry & kPteAddress;
  }
  const std::uint64_t slot = table + 8 * index_at(address, 0);
  std::uint64_t entry = 0;
  if (!ram_.load(slot, entry)) throw RunnerError("a page table lies outside guest RAM");
  // A present leaf is reused in place, which is how a later segment overwrites a shared page.
  const std::uint64_t page = (entry & kPtePresent) ? (entry & kPteAddress) : take();
  std::span<std::uint8_t> target = ram_.view(page, kGuestPage);
  if (target.empty()) throw RunnerError("a program page lies outside guest RAM");
  std::memcpy(target.data(), bytes.data(), std::min<std::size_t>(bytes.size(), kGuestPage));
  // mark_code reports whether the page had been code before; such pages may still hold stale
  // translations, so they are listed for a rewrite.
  if (executable && pool_.mark_code(page)) stale_code_.push_back(page);
  // Non-executable pages get the no-execute bit; writable is honoured only here, since the upper
  // levels grant everything.
  ram_.store(slot, page | kPtePresent | kPteUser | (writable ? kPteWrite : 0) | (executable ? 0 : kPteNoExecute));
}

std::uint64_t AddressSpace::stack_high_water() {
  GuestMemory memory(ram_, root_);
  // The top word is left out because it was zeroed at load and would always count as used.
  std::vector<std::uint8_t> bytes(stack_top_ - 8 - stack_low_);
  if (!memory.read(stack_low_, bytes)) return 0;
  for (std::uint64_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] != kStackPattern) return bytes.size() - i;
  return 0;
}

std::optional<std::uint64_t> GuestMemory::translate(u64 address, bool write) {
  // Lower-half addresses only ever use top-level slots 0 to 255, so the kernel's slot 511 is never
  // reached.
  if (address >= kUserHalfEnd) return std::nullopt;
  std::uint64_t table = root_;
  for (int level = 3; level >= 0; --level) {
    std::uint64_t entry = 0;
    if (!ram_.load(table + 8 * index_at(address, level), entry)) return std::nullopt;
    // The user and write bits are required at every level, as the CPU requires them for a ring-3
    // access.
    if (!(entry & kPtePresent) || !(entry & kPteUser) || (write && !(entry & kPteWrite))) return std::nullopt;
    // The host maps no large pages in the lower half.
    if (level > 0 && (entry & kPteLarge)) return std::nullopt;
    table = entry & kPteAddress;
  }
  // After level 0, table holds the page's physical base.
  return table + (address & kPageMask);
}

bool GuestMemory::read(u64 address, std::span<std::uint8_t> out) {
  if (!range_fits(address, out.size())) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    const u64 at = address + done;
    // Each chunk stays within one page, because neighbouring virtual pages can map to unrelated
    // physical pages. For example, 0x20 bytes at 0x1ff0 go as 0x10 bytes and then 0x10 bytes.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, kGuestPage - (at & kPageMask));
    std::optional<std::uint64_t> physical = translate(at, false);
    // On failure, the chunks before the failing page have already been copied.
    if (!physical) return false;
    std::span<std::uint8_t> bytes = ram_.view(*physical, chunk);
    if (bytes.empty()) return false;
    std::memcpy(out.data() + done, bytes.data(), chunk);
    done += chunk;
  }
  return true;
}

bool GuestMemory::write(u64 address, std::span<const std::uint8_t> bytes) {
  if (!range_fits(address, bytes.size())) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const u64 at = address + done;
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, kGuestPage - (at & kPageMask));
    std::optional<std::uint64_t> physical = translate(at, true);
    // Chunks before a failing page have already been written when this returns false.
    if (!physical) return false;
    std::span<std::uint8_t> target = ram_.view(*physical, chunk);
    if (target.empty()) return false;
    std::memcpy(target.data(), bytes.data() + done, chunk);
    done += chunk;
  }
  return true;
}

}  // namespace sim::qemu
