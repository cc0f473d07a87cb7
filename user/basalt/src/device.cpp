// Device and window calls. gui_create builds a fixed 64-byte request and
// passes only its used part: 16 parameter bytes and at most 48 title bytes.
#include "lib.hpp"

namespace basalt {

namespace {
void store_le32(MutBytes to, u32 value) {
  for (u64 i = 0; i < 4; ++i) to[i] = u8(value >> (8 * i));
}
}  // namespace

u64 devinfo(u64 selector, MutBytes buffer) {
  return raw_syscall(u64(Call::devinfo), selector, u64(buffer.data()), buffer.size());
}

u64 gui_create(u32 p0, u32 p1, u32 p2, u32 p3, Bytes title) {
  u8 storage[WINDOW_HEADER + WINDOW_TITLE_MAX] = {};
  MutBytes request(storage);
  store_le32(request.slice(0, 4), p0);
  store_le32(request.slice(4, 4), p1);
  store_le32(request.slice(8, 4), p2);
  store_le32(request.slice(12, 4), p3);
  const u64 used = title.size() < WINDOW_TITLE_MAX ? title.size() : WINDOW_TITLE_MAX;
  request.slice(WINDOW_HEADER, used).copy_from(title.first(used));
  return raw_syscall(u64(Call::gui_create), u64(request.data()),
                     checked_add(WINDOW_HEADER, used), 0);
}

}  // namespace basalt
