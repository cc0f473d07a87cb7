#include "model/caps.hpp"

#include <stdexcept>
#include <utility>

namespace sim {

namespace {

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

// ---------------------------------------------------------------- CapSet

CapSet CapSet::with_kinds(u64 mask) {
  CapSet set;
  for (u64 k = 0; k < kKinds; ++k)
    if (mask & (u64{1} << k)) set.grants_[k] = Grant{};
  return set;
}

CapSet CapSet::of(Profile profile) { return with_kinds(profile_info(profile).kinds.value_or(0)); }

std::optional<CapSet> CapSet::profile(std::string_view name) {
  const std::optional<Profile> profile = parse_profile(name);
  if (!profile || !profile_info(*profile).kinds) return std::nullopt;
  return of(*profile);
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
  if (!slot) return nullptr;
  // fault: hook (a deadline compared after it is due, or never)
  const u64 lapses_at = slot->grant.expires_at > kNever - faults.expiry_late ? kNever
                                                                             : slot->grant.expires_at + faults.expiry_late;
  if (now >= lapses_at && !faults.expiry_ignored) return nullptr;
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
  if (faults.child_gets_parent_set) child.set = held(parent, now);  // fault: hook
  if (faults.child_rights_dropped)  // fault: hook (the kinds copied, their rights left behind)
    for (u64 k = 0; k < kKinds; ++k)
      if (auto& grant = child.set[static_cast<Kind>(k)]) grant->rights = 0;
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
  // fault: hook (the handle looked up in every process's table)
  if (faults.handle_owner_ignored)
    for (const auto& [owner, slots] : processes_)
      for (u64 k = 0; k < kKinds; ++k)
        if (const Held* held = live(owner, static_cast<Kind>(k), now); held && held->handle == handle)
          return judged_check(*held, k, rights, reserved);
  const Held* last = nullptr;
  u64 last_kind = 0;
  for (u64 k = 0; k < kKinds; ++k) {
    const Held* held = live(pid, static_cast<Kind>(k), now);
    if (!held) continue;
    last = held;
    last_kind = k;
    if (held->handle != handle) continue;
    return judged_check(*held, k, rights, reserved);
  }
  // fault: hook (the search's cursor taken for a match once the loop ends)
  if (faults.unmatched_handle_honoured && last) return judged_check(*last, last_kind, rights, reserved);
  return ERR_DENIED;
}

u64 Caps::judged_check(const Held& held, u64 kind, u64 rights, u64 reserved) {
  if ((rights & ~kRightsAll) || reserved != 0) return ERR_INVALID;
  if ((held.grant.rights & rights) != rights) return ERR_DENIED;
  return kind;
}

u64 Caps::cap_revoke(u64 pid, u64 kind, u64 now) {
  const auto k = kind_of(kind);
  if (!k) return ERR_INVALID;
  if (!live(pid, *k, now)) return ERR_DENIED;
  if (faults.revoke_keeps) return 0;  // fault: hook
  // fault: hook (the slot index off by one; revoking kind 0 takes nothing)
  if (faults.revoke_kind_below) {
    if (kind > 0) processes_.at(pid)[kind - 1].reset();
    return 0;
  }
  processes_.at(pid)[kind].reset();
  return 0;
}

u64 Caps::cap_restrict(u64 pid, u64 kind, u64 rights, u64 expiry, u64 now) {
  const auto k = kind_of(kind);
  if (!k) return ERR_INVALID;
  if (faults.restrict_unchecked && !(rights & ~kRightsAll) && processes_.contains(pid)) {  // fault: hook
    auto& slot = processes_.at(pid)[kind];
    slot = Held{Grant{rights, deadline(now, expiry)}, slot ? slot->handle : issue()};
    return 0;
  }
  Held* held = live(pid, *k, now);
  if (!held) return ERR_DENIED;
  if (rights & ~kRightsAll) return ERR_INVALID;
  if ((held->grant.rights & rights) != rights) return ERR_DENIED;
  const u64 expires_at = deadline(now, expiry);
  if (expires_at > held->grant.expires_at) return ERR_DENIED;
  held->grant.rights = rights;
  held->grant.expires_at = expires_at;
  return 0;
}

}  // namespace sim
