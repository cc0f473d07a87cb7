// The window service and the device table behind gui_create and devinfo.
// Only a process holding the window kind or the device kind gets
// here; the kernel checks that first.
//
// Window request, as gui_create passes it (16 to 64 bytes, little-endian):
//   0..3   width in pixels      4..7   height in pixels
//   8..11  left edge (x)        12..15 top edge (y)
//   16..   title, 0 to 48 raw bytes (its length is the request's minus 16)
// A window is at least 1 by 1 pixel and lies wholly on the 640 by 480
// display. Handles count from 1 and are never reused; at most kMaxWindows
// are open at once, and a process's windows close when it ends.
//
// Device record, what devinfo stores for a device index (16 bytes,
// little-endian):
//   0..3   class: 1 console, 2 display
//   4..7   the device's index
//   8..11  console: columns; display: width in pixels
//   12..15 console: rows;    display: height in pixels
// Index 0 is the console (80 by 25), index 1 the display (640 by 480).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "model/records.hpp"
#include "model/result.hpp"

namespace sim {

inline constexpr u64 kDisplayWidth = 640;
inline constexpr u64 kDisplayHeight = 480;
inline constexpr u64 kMaxWindows = 64;

struct Window {
  u64 owner = 0;
  std::uint32_t width = 0, height = 0, x = 0, y = 0;
  std::string title;
};

class Devices {
 public:
  // gui_create: the new window's handle; ERR_INVALID for a request that is
  // not 16 to 64 bytes, an empty window or one off the display;
  // ERR_TIMED_OUT when kMaxWindows are open.
  u64 create_window(u64 pid, std::span<const std::uint8_t> request);
  // Closes the windows of a process that ended.
  void release(u64 pid);
  const std::map<u64, Window>& windows() const { return windows_; }

  // devinfo: the record of the device at index into out; kDeviceRecord, or
  // ERR_NOT_FOUND for an index no device has, ERR_INVALID for a capacity
  // below kDeviceRecord (nothing is stored then).
  u64 device_record(u64 index, u64 capacity, std::array<std::uint8_t, kDeviceRecord>& out) const;

 private:
  std::map<u64, Window> windows_;
  u64 next_handle_ = 1;
};

}  // namespace sim
