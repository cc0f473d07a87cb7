// Capability calls.
#include "lib.hpp"

namespace basalt {

u64 spawn_caps(Bytes path, u64 mask) {
  return raw_syscall(u64(Call::spawn_caps), u64(path.data()), path.size(), mask);
}

// The capacity goes to the kernel in entries, not bytes.
u64 cap_list(Words entries) {
  return raw_syscall(u64(Call::cap_list), u64(entries.data()), entries.size(), 0);
}

u64 cap_check(u64 handle, u64 second, u64 third) {
  return raw_syscall(u64(Call::cap_check), handle, second, third);
}

u64 cap_revoke(u64 kind) { return raw_syscall(u64(Call::cap_revoke), kind, 0, 0); }

u64 cap_restrict(u64 kind, u64 rights, u64 expiry) {
  return raw_syscall(u64(Call::cap_restrict), kind, rights, expiry);
}

}  // namespace basalt
