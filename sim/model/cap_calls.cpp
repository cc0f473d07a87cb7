// Capability calls: spawn_caps, cap_list, cap_check, cap_revoke,
// cap_restrict. The capability store (caps.hpp) decides; these move the
// arguments and results across the boundary at the kernel clock's tick.
#include "model/handlers.hpp"
#include "model/records.hpp"

namespace sim {

// spawn_caps(path address, path length, mask): a child holding exactly the
// kinds of the mask. Checked in order: the spawn kind (by the kernel), the mask against
// what the caller may hand on (refused whole), the length, the bytes, the
// image.
Answer call_spawn_caps(CallContext& c) {
  Caps::Child child = c.kernel.caps.spawn_caps(c.self.pid, c.args[2], c.kernel.clock().ticks());
  if (child.result != 0) return Answer::of(child.result);
  u64 length = c.args[1];
  if (length == 0 || length > kMaxPath) return Answer::of(ERR_INVALID);
  std::vector<std::uint8_t> path;
  if (u64 error = fetch(c.memory, c.args[0], length, path); error != 0) return Answer::of(error);
  std::string_view text(reinterpret_cast<const char*>(path.data()), path.size());
  return Answer::of(c.kernel.spawn_child(c.self, text, child.set));
}

// cap_list(entry array address, capacity in entries): stores the handles of
// the caller's live kinds as 8-byte little-endian entries, in kind order,
// and answers how many it stored (0 when none). Entries past those are left
// as they were. A capacity whose array would wrap the address space is
// malformed, whatever fits in it.
Answer call_cap_list(CallContext& c) {
  if (c.args[1] > ~u64{0} / kHandleEntry || !range_fits(c.args[0], c.args[1] * kHandleEntry))
    return Answer::of(ERR_INVALID);
  Caps::Listed listed = c.kernel.caps.cap_list(c.self.pid, c.args[1], c.kernel.clock().ticks());
  std::vector<std::uint8_t> bytes;
  bytes.reserve(listed.handles.size() * kHandleEntry);
  for (u64 handle : listed.handles)
    for (u64 i = 0; i < kHandleEntry; ++i) bytes.push_back(static_cast<std::uint8_t>(handle >> (8 * i)));
  if (u64 error = store(c.memory, c.args[0], bytes); error != 0) return Answer::of(error);
  return Answer::of(listed.result);
}

// cap_check(handle, rights, reserved): the kind the caller's handle names.
Answer call_cap_check(CallContext& c) {
  return Answer::of(c.kernel.caps.cap_check(c.self.pid, c.args[0], c.args[1], c.args[2], c.kernel.clock().ticks()));
}

// cap_revoke(kind): 0 once the caller holds the kind no more.
Answer call_cap_revoke(CallContext& c) {
  return Answer::of(c.kernel.caps.cap_revoke(c.self.pid, c.args[0], c.kernel.clock().ticks()));
}

// cap_restrict(kind, rights, expiry in ticks from now; 0 none).
Answer call_cap_restrict(CallContext& c) {
  return Answer::of(
      c.kernel.caps.cap_restrict(c.self.pid, c.args[0], c.args[1], c.args[2], c.kernel.clock().ticks()));
}

}  // namespace sim
