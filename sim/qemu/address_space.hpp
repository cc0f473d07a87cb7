// A program's address space in guest RAM, built by the host: one 4-level
// page table whose lower half holds the image's segments (each page with
// its segment's permissions, as the host's loader would map them), the
// stack at kStackTop with an unmapped guard page below, and nothing at
// page 0; its top-level entry 511 is the stub's, kernel-only. Nothing of
// the stub, the hand-off page or the tables themselves is reachable from
// ring 3.
//
// GuestMemory is the program's memory as the kernel model reaches it:
// through this table, with its user and write bits honoured at every
// level, so the model can read or write exactly what the program could.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/memory.hpp"
#include "platform/elf_image.hpp"
#include "platform/settings.hpp"
#include "qemu/guest_ram.hpp"

namespace sim::qemu {

class AddressSpace {
 public:
  // Loads the image. Throws ImageError for what is the image's fault (its
  // segments in the stack's way, more than its address space allows) and
  // RunnerError when guest RAM is full; gives back what it took either way.
  AddressSpace(GuestRam& ram, PagePool& pool, std::uint64_t kernel_pml4e, const ElfImage& image,
               const ProgramSettings& settings);
  ~AddressSpace();
  AddressSpace(const AddressSpace&) = delete;
  AddressSpace& operator=(const AddressSpace&) = delete;

  std::uint64_t root() const { return root_; }  // what CR3 holds while it runs
  std::uint64_t entry() const { return entry_; }
  std::uint64_t stack_top() const { return stack_top_; }
  std::uint64_t stack_low() const { return stack_low_; }  // lowest mapped stack byte

  // Bytes of stack used: from the top down to the lowest byte that no
  // longer holds the fill pattern.
  std::uint64_t stack_high_water();

  // Its code pages that held code before it was loaded: the stub must
  // rewrite them before it first runs (protocol.hpp, kRewrite).
  std::vector<std::uint64_t>& stale_code() { return stale_code_; }

 private:
  void map(std::uint64_t address, std::span<const std::uint8_t> bytes, bool writable, bool executable);
  std::uint64_t take();
  void release();

  GuestRam& ram_;
  PagePool& pool_;
  std::vector<std::uint64_t> pages_;  // every page taken, tables included
  std::vector<std::uint64_t> stale_code_;
  std::uint64_t root_ = 0;
  std::uint64_t entry_ = 0;
  std::uint64_t stack_top_ = 0;
  std::uint64_t stack_low_ = 0;
};

class GuestMemory : public Memory {
 public:
  GuestMemory(GuestRam& ram, std::uint64_t root) : ram_(ram), root_(root) {}
  bool read(u64 address, std::span<std::uint8_t> out) override;
  bool write(u64 address, std::span<const std::uint8_t> bytes) override;

  // The guest-physical address of a user-mode access at address (a write
  // when `write`); nothing when the program could not make it.
  std::optional<std::uint64_t> translate(u64 address, bool write);

 private:
  GuestRam& ram_;
  std::uint64_t root_;
};

}  // namespace sim::qemu
