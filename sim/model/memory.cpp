/*
 * Implements the bounded copies that move bytes between handlers and a program's memory, plus
 * ArrayMemory for tests. fetch and store check the length against kMaxTransfer and the range for
 * wraparound before touching memory, so an oversized length fails without allocating. fetch_desc
 * decodes a 16-byte buffer descriptor. ArrayMemory serves one contiguous block and fails any
 * access not wholly inside it.
 */
#include "model/memory.hpp"

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "model/records.hpp"

namespace sim {

u64 fetch(Memory& memory, u64 address, u64 length, std::vector<std::uint8_t>& out) {
  // The length is checked before assign, so a huge length from a program never triggers an
  // allocation.
  if (length > kMaxTransfer) return ERR_INVALID;
  if (!range_fits(address, length)) return ERR_FAULT;
  // out is resized even for length 0, so the caller gets an empty vector rather than stale
  // contents.
  out.assign(length, 0);
  if (length == 0) return 0;
  return memory.read(address, out) ? 0 : ERR_FAULT;
}

u64 store(Memory& memory, u64 address, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxTransfer) return ERR_INVALID;
  if (!range_fits(address, bytes.size())) return ERR_FAULT;
  if (bytes.empty()) return 0;
  return memory.write(address, bytes) ? 0 : ERR_FAULT;
}

u64 fetch_desc(Memory& memory, u64 address, BufferDesc& out) {
  std::uint8_t raw[kBufferDescSize] = {};
  // On failure, out is left untouched.
  if (!range_fits(address, sizeof raw) || !memory.read(address, raw)) return ERR_FAULT;
  // Little-endian host, little-endian record.
  std::memcpy(&out.address, raw + kBufferDescAddress, sizeof out.address);
  std::memcpy(&out.length, raw + kBufferDescLength, sizeof out.length);
  return 0;
}

bool ArrayMemory::covers(u64 address, u64 length) const {
  // Comparing offsets with the size instead of computing address + length avoids overflow: with
  // base 0x1000 and size 16, address 0x100C fits length 4 but not 5, and an address below base
  // fails the first test.
  return address >= base_ && address - base_ <= bytes_.size() &&
         length <= bytes_.size() - (address - base_);
}

bool ArrayMemory::read(u64 address, std::span<std::uint8_t> out) {
  if (!covers(address, out.size())) return false;
  std::memcpy(out.data(), bytes_.data() + (address - base_), out.size());
  return true;
}

bool ArrayMemory::write(u64 address, std::span<const std::uint8_t> bytes) {
  if (!covers(address, bytes.size())) return false;
  std::memcpy(bytes_.data() + (address - base_), bytes.data(), bytes.size());
  return true;
}

u64 ArrayMemory::put(u64 address, std::span<const std::uint8_t> bytes) {
  // Unlike read and write, which return false, put throws, since a test placing bytes outside its
  // block is a setup error.
  if (!write(address, bytes)) throw std::out_of_range("ArrayMemory::put outside the block");
  return address;
}

u64 ArrayMemory::put(u64 address, std::string_view text) {
  return put(address, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace sim
