// The guest's physical memory as the host sees it: one shared-memory file
// that QEMU maps as the machine's RAM and velmora-sim maps too. Every look
// at it goes through view(), which refuses a range that is not wholly
// inside; the pages above the stub's are handed out by PagePool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim::qemu {

class GuestRam {
 public:
  // A fresh, zero-filled file of `size` bytes (a whole number of pages),
  // mapped. Throws RunnerError when the host refuses.
  explicit GuestRam(std::uint64_t size);
  ~GuestRam();
  GuestRam(const GuestRam&) = delete;
  GuestRam& operator=(const GuestRam&) = delete;

  // The file, for QEMU to map (kept open across exec by the caller).
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

  // The bytes [address, address + length) of guest-physical memory; empty
  // when any of them lies outside (the check cannot wrap).
  std::span<std::uint8_t> view(std::uint64_t address, std::uint64_t length);

  // One aligned 8-byte word, as the CPU reads and writes page-table
  // entries; false when it lies outside.
  bool load(std::uint64_t address, std::uint64_t& value);
  bool store(std::uint64_t address, std::uint64_t value);

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint8_t* base_ = nullptr;
};

// The pages of [start, end) of guest RAM, handed out zero-filled.
class PagePool {
 public:
  PagePool(GuestRam& ram, std::uint64_t start, std::uint64_t end);

  // A zero-filled page's address; nothing when none is left.
  std::optional<std::uint64_t> take();
  void give(std::uint64_t page);
  std::uint64_t free_pages() const { return (end_ - next_) / 4096 + freed_.size(); }

  // Marks the page as mapped executable; whether it had been before (and
  // may still have translations QEMU made of its old bytes).
  bool mark_code(std::uint64_t page);

 private:
  GuestRam& ram_;
  std::uint64_t start_, next_, end_;
  std::vector<std::uint64_t> freed_;
  std::vector<bool> code_;  // per page from start_: ever mapped executable
};

}  // namespace sim::qemu
