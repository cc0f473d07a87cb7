#include "model/caps.hpp"

#include <stdexcept>
#include <utility>

namespace sim {

namespace {

enum class Call : u64 {
#define CALL(number, name, a0, a1, a2) name = number,
#include "calls.def"
#undef CALL
};

constexpr u64 kOrdinaryKinds = 0x3F;  // kinds 0 to 5

// Without a source given: splitmix64 from a fixed seed, so a model under
// test sees the same handles every time. The system gives the host's
// entropy (host/random.hpp): handles are the only secret a process is
// given, and there no handle says anything about another.
Caps::RandomSource fixed_sequence() {
  return [state = u64{0x76656C6D6F7261}]() mutable {
    u64 z = (state += 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return z ^ (z >> 31);
  };
}

u64 deadline(u64 now, u64 expiry) {
  if (expiry == 0) return kNever;
  u64 at = 0;
  if (__builtin_add_overflow(now, expiry, &at)) return kNever;
  return at;
}

}  // namespace

std::optional<Kind> kind_of(u64 number) {
  if (number >= kKinds) return std::nullopt;
  return static_cast<Kind>(number);
}

std::optional<Kind> kind_for_call(u64 call_number) {
  switch (static_cast<Call>(call_number)) {
    case Call::fs_read:
    case Call::fs_list:
      return Kind::file_read;
    case Call::fs_write:
    case Call::fs_delete:
      return Kind::file_write;
    case Call::msg_send:
    case Call::msg_recv:
      return Kind::messages;
    case Call::net_info:
    case Call::udp_bind:
    case Call::udp_send:
    case Call::udp_recv:
    case Call::udp_close:
    case Call::net_resolve:
      return Kind::network;
    case Call::uptime_ticks:
      return Kind::clock;
    case Call::spawn:
    case Call::spawn_caps:
    case Call::wait:
      return Kind::spawn;
    case Call::gui_create:
      return Kind::window;
    case Call::devinfo:
      return Kind::device;
    case Call::write:
    case Call::exit:
    case Call::yield_now:
    case Call::getpid:
    case Call::cap_list:
    case Call::cap_check:
    case Call::cap_revoke:
    case Call::cap_restrict:
      return std::nullopt;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- CapSet

CapSet CapSet::with_kinds(u64 mask) {
  CapSet set;
  for (u64 k = 0; k < kKinds; ++k)
    if (mask & (u64{1} << k)) set.grants_[k] = Grant{};
  return set;
}

CapSet CapSet::ordinary() { return with_kinds(kOrdinaryKinds); }
CapSet CapSet::sandboxed() { return CapSet{}; }
CapSet CapSet::read_fenced() {
  return with_kinds(kind_bit(Kind::file_read) | kind_bit(Kind::messages) | kind_bit(Kind::clock));
}
CapSet CapSet::no_write() { return with_kinds(kOrdinaryKinds & ~kind_bit(Kind::file_write)); }
CapSet CapSet::no_network() { return with_kinds(kOrdinaryKinds & ~kind_bit(Kind::network)); }
CapSet CapSet::service() { return ordinary(); }

std::optional<CapSet> CapSet::profile(std::string_view name) {
  if (name == "ordinary") return ordinary();
  if (name == "sandboxed") return sandboxed();
  if (name == "read-fenced") return read_fenced();
  if (name == "no-write") return no_write();
  if (name == "no-network") return no_network();
  if (name == "service") return service();
  return std::nullopt;
}

const std::optional<Grant>& CapSet::operator[](Kind kind) const {
  return grants_[static_cast<std::size_t>(kind)];
}
std::optional<Grant>& CapSet::operator[](Kind kind) {
  return grants_[static_cast<std::size_t>(kind)];
}

u64 CapSet::kinds() const {
  u64 mask = 0;
  for (u64 k = 0; k < kKinds; ++k)
    if (grants_[k]) mask |= u64{1} << k;
  return mask;
}

// ---------------------------------------------------------------- Caps

Caps::Caps() : Caps(fixed_sequence()) {}
Caps::Caps(RandomSource random) : random_(std::move(random)) {}

u64 Caps::issue() {
  // A sound source repeats or yields 0 about never; one that keeps doing so
  // is broken, and a handle that is not fresh must never be handed out.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const u64 candidate = random_();
    if (candidate != 0 && issued_.insert(candidate).second) return candidate;
  }
  throw std::runtime_error("capability handle source keeps repeating");
}

void Caps::admit(u64 pid, const CapSet& set) {
  if (processes_.contains(pid)) throw std::logic_error("pid admitted twice");
  Slots slots;
  for (u64 k = 0; k < kKinds; ++k)
    if (const auto& grant = set[static_cast<Kind>(k)]) slots[k] = Held{*grant, issue()};
  processes_.emplace(pid, slots);
}

void Caps::release(u64 pid) { processes_.erase(pid); }

const Caps::Held* Caps::live(u64 pid, Kind kind, u64 now) const {
  const auto it = processes_.find(pid);
  if (it == processes_.end()) return nullptr;
  const auto& slot = it->second[static_cast<std::size_t>(kind)];
  if (!slot || now >= slot->grant.expires_at) return nullptr;
  return &*slot;
}

Caps::Held* Caps::live(u64 pid, Kind kind, u64 now) {
  return const_cast<Held*>(std::as_const(*this).live(pid, kind, now));
}

bool Caps::may_use(u64 pid, Kind kind, u64 now) const {
  const Held* held = live(pid, kind, now);
  return held && (held->grant.rights & kRightUse);
}

CapSet Caps::held(u64 pid, u64 now) const {
  CapSet set;
  for (u64 k = 0; k < kKinds; ++k)
    if (const Held* h = live(pid, static_cast<Kind>(k), now)) set[static_cast<Kind>(k)] = h->grant;
  return set;
}

Caps::Child Caps::spawn_caps(u64 parent, u64 mask, u64 now) const {
  if (!may_use(parent, Kind::spawn, now)) return {ERR_DENIED, {}};
  if (mask >> kKinds) return {ERR_INVALID, {}};
  Child child;
  for (u64 k = 0; k < kKinds; ++k) {
    if (!(mask & (u64{1} << k))) continue;
    const Held* held = live(parent, static_cast<Kind>(k), now);
    if (!held || !(held->grant.rights & kRightGrant)) return {ERR_DENIED, {}};
    child.set[static_cast<Kind>(k)] = held->grant;
  }
  return child;
}

Caps::Child Caps::spawn(u64 parent, u64 now) const {
  u64 mask = 0;
  for (u64 k = 0; k < kKinds; ++k) {
    const Held* held = live(parent, static_cast<Kind>(k), now);
    if (held && (held->grant.rights & kRightGrant)) mask |= u64{1} << k;
  }
  return spawn_caps(parent, mask, now);
}

Caps::Listed Caps::cap_list(u64 pid, u64 capacity, u64 now) const {
  Listed listed;
  for (u64 k = 0; k < kKinds && listed.handles.size() < capacity; ++k)
    if (const Held* held = live(pid, static_cast<Kind>(k), now)) listed.handles.push_back(held->handle);
  listed.result = listed.handles.size();
  return listed;
}

u64 Caps::cap_check(u64 pid, u64 handle, u64 rights, u64 reserved, u64 now) const {
  for (u64 k = 0; k < kKinds; ++k) {
    const Held* held = live(pid, static_cast<Kind>(k), now);
    if (!held || held->handle != handle) continue;
    if ((rights & ~kRightsAll) || reserved != 0) return ERR_INVALID;
    if ((held->grant.rights & rights) != rights) return ERR_DENIED;
    return k;
  }
  return ERR_DENIED;
}

u64 Caps::cap_revoke(u64 pid, u64 kind, u64 now) {
  const auto k = kind_of(kind);
  if (!k) return ERR_INVALID;
  if (!live(pid, *k, now)) return ERR_DENIED;
  processes_.at(pid)[kind].reset();
  return 0;
}

u64 Caps::cap_restrict(u64 pid, u64 kind, u64 rights, u64 expiry, u64 now) {
  const auto k = kind_of(kind);
  if (!k) return ERR_INVALID;
  Held* held = live(pid, *k, now);
  if (!held) return ERR_DENIED;
  if (rights & ~kRightsAll) return ERR_INVALID;
  if ((held->grant.rights & rights) != rights) return ERR_DENIED;
  held->grant.rights = rights;
  held->grant.expires_at = deadline(now, expiry);
  return 0;
}

}  // namespace sim
