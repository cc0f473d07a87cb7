/*
 * Backs guest physical memory with one sized, shared-mapped memfd and hands out page-aligned
 * blocks of it. GuestRam owns the file and its mapping and bounds-checks every access through
 * view(); load and store add an 8-byte alignment check and use single atomic accesses. PagePool
 * carves a page range out of that RAM, reuses freed pages before fresh ones, zeroes each page as
 * it hands it out, and remembers which pages were ever mapped executable.
 */
#include "qemu/guest_ram.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/errors.hpp"
#include "qemu/protocol.hpp"

namespace sim::qemu {

namespace {

// errno must still hold the failing call's error when this runs, since strerror reads it here.
[[noreturn]] void fail(const std::string& what) { throw RunnerError(what + ": " + std::strerror(errno)); }

}  // namespace

GuestRam::GuestRam(std::uint64_t size) : size_(size) {
  // A zero size or a partial page is refused before any descriptor is opened.
  if (size == 0 || size % kGuestPage != 0) throw RunnerError("guest RAM must be a whole number of pages");
  // Close-on-exec: QEMU gets it as the one descriptor it is told of.
  fd_ = memfd_create("velmora-guest-ram", MFD_CLOEXEC);
  if (fd_ < 0) fail("memfd_create for guest RAM");
  if (ftruncate(fd_, off_t(size)) != 0) {
    close(fd_);
    fail("sizing guest RAM");
  }
  // MAP_SHARED makes writes here visible to QEMU's mapping of the same file, and the reverse.
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (mapped == MAP_FAILED) {
    close(fd_);
    fail("mapping guest RAM");
  }
  base_ = static_cast<std::uint8_t*>(mapped);
}

GuestRam::~GuestRam() {
  munmap(base_, size_);
  close(fd_);
}

std::span<std::uint8_t> GuestRam::view(std::uint64_t address, std::uint64_t length) {
  // For example, with size 0x1000, address 0xff8 and length 8 is accepted, but length 9 gives an
  // empty span.
  if (address > size_ || length > size_ - address) return {};
  return {base_ + address, length};
}

bool GuestRam::load(std::uint64_t address, std::uint64_t& value) {
  std::span<std::uint8_t> word = view(address, 8);
  // A misaligned word is refused even when it lies inside RAM.
  if (word.empty() || address % 8 != 0) return false;
  value = __atomic_load_n(reinterpret_cast<std::uint64_t*>(word.data()), __ATOMIC_RELAXED);
  return true;
}

bool GuestRam::store(std::uint64_t address, std::uint64_t value) {
  std::span<std::uint8_t> word = view(address, 8);
  if (word.empty() || address % 8 != 0) return false;
  __atomic_store_n(reinterpret_cast<std::uint64_t*>(word.data()), value, __ATOMIC_RELAXED);
  return true;
}

PagePool::PagePool(GuestRam& ram, std::uint64_t start, std::uint64_t end)
    : ram_(ram), start_(start), next_(start), end_(end) {
  // An empty range (start equal to end) asks view() for 0 bytes, gets an empty span, and is
  // refused as well.
  if (start % kGuestPage != 0 || end % kGuestPage != 0 || start > end || ram.view(start, end - start).empty())
    throw RunnerError("the page pool lies outside guest RAM");
  code_.assign((end - start) / kGuestPage, false);
}

bool PagePool::mark_code(std::uint64_t page) {
  // Pages outside the pool count as already having been code, so they always end up on the stale
  // list.
  if (page < start_ || page >= end_) return true;
  const std::size_t index = (page - start_) / kGuestPage;
  const bool before = code_[index];
  code_[index] = true;
  return before;
}

std::optional<std::uint64_t> PagePool::take() {
  std::uint64_t page;
  // Freed pages are reused last-in first-out before any fresh page is taken.
  if (!freed_.empty()) {
    page = freed_.back();
    freed_.pop_back();
  } else if (next_ < end_) {
    page = next_;
    next_ += kGuestPage;
  } else {
    return std::nullopt;
  }
  std::span<std::uint8_t> bytes = ram_.view(page, kGuestPage);
  // Every page is zeroed, reused ones included, so none carries a previous program's bytes.
  std::memset(bytes.data(), 0, bytes.size());
  return page;
}

// No check is made here for duplicates or for pages outside the pool.
void PagePool::give(std::uint64_t page) { freed_.push_back(page); }

}  // namespace sim::qemu
