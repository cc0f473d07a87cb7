/*
 * Keeps the window table and the fixed device table behind gui_create and devinfo. create_window
 * decodes a little-endian request with u32_at, checks that the window lies on the display, and
 * files it under a fresh handle. release drops every window an ended process owns. device_record
 * encodes one kDevices entry with put_u32 into the caller's 16-byte array.
 */
#include "model/devices.hpp"

#include <iterator>

namespace sim {

namespace {

// Builds a 32-bit value low byte first, so bytes 0x80 0x02 0x00 0x00 give 640; the caller must
// make sure at + 4 is within the span.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

// The inverse of u32_at: 480 is written as 0xE0 0x01 0x00 0x00.
void put_u32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

struct Device {
  std::uint32_t device_class;
  std::uint32_t first, second;
};

// An entry's position in this array is the device index that devinfo takes and echoes back in the
// record.
constexpr Device kDevices[] = {
    {1, 80, 25},                     // console: columns, rows
    {2, kDisplayWidth, kDisplayHeight},  // display: width, height
};

}  // namespace

u64 Devices::create_window(u64 pid, std::span<const std::uint8_t> request) {
  if (request.size() < kWindowHeader || request.size() > kWindowHeader + kWindowTitleMax) return ERR_INVALID;
  Window window{pid, u32_at(request, kWindowWidth), u32_at(request, kWindowHeight), u32_at(request, kWindowX),
                u32_at(request, kWindowY), {}};
  // Sums of two 32-bit values cannot wrap in 64 bits.
  if (window.width == 0 || window.height == 0 || u64{window.x} + window.width > kDisplayWidth ||
      u64{window.y} + window.height > kDisplayHeight)
    return ERR_INVALID;
  // The count is checked only after the request is validated, so a malformed request still answers
  // ERR_INVALID when the table is full.
  if (windows_.size() >= kMaxWindows) return ERR_TIMED_OUT;
  window.title.assign(request.begin() + kWindowHeader, request.end());
  // Handles only grow, so a closed window's handle is never handed out again.
  u64 handle = next_handle_++;
  windows_.emplace(handle, std::move(window));
  return handle;
}

void Devices::release(u64 pid) {
  std::erase_if(windows_, [pid](const auto& entry) { return entry.second.owner == pid; });
}

u64 Devices::device_record(u64 index, u64 capacity, std::array<std::uint8_t, kDeviceRecord>& out) const {
  // The index is checked before the capacity, so an unknown index answers ERR_NOT_FOUND whatever
  // the capacity is.
  if (index >= std::size(kDevices)) return ERR_NOT_FOUND;
  if (capacity < kDeviceRecord) return ERR_INVALID;
  const Device& device = kDevices[index];
  out.fill(0);
  put_u32(out, kDeviceClass, device.device_class);
  put_u32(out, kDeviceIndex, static_cast<std::uint32_t>(index));
  put_u32(out, kDeviceFirst, device.first);
  put_u32(out, kDeviceSecond, device.second);
  return kDeviceRecord;
}

}  // namespace sim
