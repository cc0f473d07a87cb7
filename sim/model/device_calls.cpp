// Device and window calls: gui_create, devinfo. Formats in devices.hpp.
#include "model/handlers.hpp"

namespace sim {

// gui_create(request address, request length). The window kind first (by
// the kernel), then the length, then the bytes.
Answer call_gui_create(CallContext& c) {
  u64 length = c.args[1];
  if (length < kWindowHeader || length > kWindowHeader + kWindowTitleMax) return Answer::of(ERR_INVALID);
  std::vector<std::uint8_t> request;
  if (u64 error = fetch(c.memory, c.args[0], length, request); error != 0) return Answer::of(error);
  return Answer::of(c.kernel.devices.create_window(c.self.pid, request));
}

// devinfo(device index, buffer address, capacity): stores the 16-byte device
// record and answers 16. The device kind first (by the kernel).
Answer call_devinfo(CallContext& c) {
  std::array<std::uint8_t, kDeviceRecord> record{};
  u64 result = c.kernel.devices.device_record(c.args[0], c.args[2], record);
  if (is_error(result)) return Answer::of(result);
  if (u64 error = store(c.memory, c.args[1], record); error != 0) return Answer::of(error);
  return Answer::of(result);
}

}  // namespace sim
