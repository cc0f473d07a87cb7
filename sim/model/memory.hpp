// A program's memory as the kernel model reaches it: copies of (address,
// length) that either succeed whole or fail. The runner implements it over
// the traced process; unit tests over a byte array. Every address and length
// comes from a program and may be garbage: nothing here trusts them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "model/result.hpp"

namespace sim {

class Memory {
 public:
  virtual ~Memory() = default;
  // False when any byte of the range cannot be read (or written); a failed
  // write may have stored a prefix, as a faulting store would.
  virtual bool read(u64 address, std::span<std::uint8_t> out) = 0;
  virtual bool write(u64 address, std::span<const std::uint8_t> bytes) = 0;
};

// The most bytes one call moves in either direction. Larger lengths are a
// malformed argument, not a reason to allocate.
inline constexpr u64 kMaxTransfer = u64{1} << 20;

// A 16-byte BufferDesc as the programs build it: address, then length.
struct BufferDesc {
  u64 address = 0;
  u64 length = 0;
};

// True when [address, address + length) does not wrap past 2^64.
constexpr bool range_fits(u64 address, u64 length) {
  return length == 0 || address <= ~u64{0} - (length - 1);
}

// Reads length bytes into out: 0, ERR_INVALID for a length above
// kMaxTransfer, ERR_FAULT for a range the program cannot read.
u64 fetch(Memory& memory, u64 address, u64 length, std::vector<std::uint8_t>& out);
// Stores bytes: 0 or ERR_FAULT (ERR_INVALID above kMaxTransfer).
u64 store(Memory& memory, u64 address, std::span<const std::uint8_t> bytes);
// Reads the 16-byte record at address: 0 or ERR_FAULT.
u64 fetch_desc(Memory& memory, u64 address, BufferDesc& out);

// Memory of a test: one block of bytes at a base address; everything outside
// it is unmapped.
class ArrayMemory : public Memory {
 public:
  ArrayMemory(u64 base, std::size_t size) : base_(base), bytes_(size) {}
  bool read(u64 address, std::span<std::uint8_t> out) override;
  bool write(u64 address, std::span<const std::uint8_t> bytes) override;

  u64 base() const { return base_; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  // Places bytes at address (which must lie in the block) and returns it.
  u64 put(u64 address, std::span<const std::uint8_t> bytes);
  u64 put(u64 address, std::string_view text);

 private:
  bool covers(u64 address, u64 length) const;
  u64 base_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace sim
