#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/calls.hpp"
#include "model/caps.hpp"

namespace {

using sim::CapSet;
using sim::Caps;
using sim::ERR_DENIED;
using sim::ERR_INVALID;
using sim::Kind;
using sim::Profile;
using sim::u64;

constexpr u64 kForgeBit = u64{1} << 32;
constexpr u64 kAllBits = ~u64{0};

// Call numbers, from the shared list.
namespace call {
#define CALL(number, name, kind, a0, a1, a2) constexpr u64 name = number;
#include "calls.def"
#undef CALL
}  // namespace call

TEST(Profiles, KindsOfEachNamedProfile) {
  struct Row {
    const char* name;
    u64 kinds;
  };
  const Row rows[] = {
      {"ordinary", 0x3F},   {"service", 0x3F},     {"sandboxed", 0x00},
      {"no-write", 0x3D},   {"no-network", 0x37},  {"read-fenced", 0x15},
  };
  for (const Row& row : rows) {
    const auto set = CapSet::profile(row.name);
    ASSERT_TRUE(set) << row.name;
    EXPECT_EQ(set->kinds(), row.kinds) << row.name;
    for (u64 k = 0; k < sim::kKinds; ++k)
      if (const auto& grant = (*set)[Kind(k)]) EXPECT_EQ(*grant, sim::Grant{}) << row.name << " kind " << k;
  }
  EXPECT_FALSE(CapSet::profile("child"));
  EXPECT_FALSE(CapSet::profile("Ordinary"));
}

TEST(Profiles, WhichCallsEachProfileMayMake) {
  struct Row {
    const char* profile;
    u64 call;
    bool allowed;
  };
  const Row rows[] = {
      // Every privileged call of the sandbox probe, and what it may still do.
      {"sandboxed", call::gui_create, false},
      {"sandboxed", call::devinfo, false},
      {"sandboxed", call::spawn, false},
      {"sandboxed", call::spawn_caps, false},
      {"sandboxed", call::wait, false},
      {"sandboxed", call::msg_send, false},
      {"sandboxed", call::fs_read, false},
      {"sandboxed", call::write, true},
      {"sandboxed", call::yield_now, true},
      {"sandboxed", call::exit, true},
      {"sandboxed", call::cap_list, true},
      // Without the write right the store can still be read and listed.
      {"no-write", call::fs_write, false},
      {"no-write", call::fs_delete, false},
      {"no-write", call::fs_read, true},
      {"no-write", call::fs_list, true},
      {"no-network", call::net_info, false},
      {"no-network", call::udp_bind, false},
      {"no-network", call::net_resolve, false},
      {"no-network", call::msg_send, true},
      {"read-fenced", call::fs_read, true},
      {"read-fenced", call::uptime_ticks, true},
      {"read-fenced", call::fs_write, false},
      {"read-fenced", call::spawn, false},
      {"read-fenced", call::udp_send, false},
      {"ordinary", call::spawn_caps, true},
      {"ordinary", call::wait, true},
      {"ordinary", call::gui_create, false},
      {"ordinary", call::devinfo, false},
  };
  for (const Row& row : rows) {
    Caps caps;
    caps.admit(1, *CapSet::profile(row.profile));
    const auto kind = sim::call_info(row.call)->needs;
    const bool allowed = !kind || caps.may_use(1, *kind, 0);
    EXPECT_EQ(allowed, row.allowed) << row.profile << " call " << row.call;
  }
}

TEST(Spawn, ChildMaskAgainstParent) {
  struct Row {
    const char* parent;
    u64 mask;
    u64 result;
    u64 child_kinds;
  };
  const Row rows[] = {
      {"ordinary", 0x15, 0, 0x15},
      {"ordinary", 0x3F, 0, 0x3F},
      {"ordinary", 0, 0, 0},  // a child with nothing at all
      // The sandbox may not spawn: refused whatever the mask, not narrowed.
      {"sandboxed", kAllBits, ERR_DENIED, 0},
      {"sandboxed", 0, ERR_DENIED, 0},
      {"read-fenced", 0x1, ERR_DENIED, 0},
      // Bits that name no kind make the mask malformed.
      {"ordinary", kAllBits, ERR_INVALID, 0},
      {"ordinary", 0x100, ERR_INVALID, 0},
      // More than the parent holds is refused whole.
      {"ordinary", 0x40, ERR_DENIED, 0},
      {"ordinary", 0x15 | 0x80, ERR_DENIED, 0},
      {"no-write", 0x2, ERR_DENIED, 0},
  };
  for (const Row& row : rows) {
    Caps caps;
    caps.admit(1, *CapSet::profile(row.parent));
    const Caps::Child child = caps.spawn_caps(1, row.mask, 0);
    EXPECT_EQ(child.result, row.result) << row.parent << " mask " << row.mask;
    EXPECT_EQ(child.set.kinds(), row.child_kinds) << row.parent << " mask " << row.mask;
  }
}

TEST(Spawn, ChildOfHeirMaskReadsButGetsNoWindow) {
  Caps caps;
  caps.admit(1, CapSet::of(Profile::ordinary));
  const Caps::Child child = caps.spawn_caps(1, 0x15, 0);
  ASSERT_EQ(child.result, 0u);
  caps.admit(2, child.set);
  EXPECT_TRUE(caps.may_use(2, Kind::file_read, 0));
  EXPECT_FALSE(caps.may_use(2, Kind::window, 0));
  EXPECT_FALSE(caps.may_use(2, Kind::spawn, 0));
  // Its own handles, none of its parent's.
  const auto parent = caps.cap_list(1, 16, 0).handles;
  const auto mine = caps.cap_list(2, 16, 0).handles;
  ASSERT_EQ(mine.size(), 3u);
  for (u64 h : mine) EXPECT_EQ(std::count(parent.begin(), parent.end(), h), 0);
  EXPECT_EQ(caps.cap_check(2, parent[0], 0, 0, 0), ERR_DENIED);
}

TEST(Spawn, ChildNeverOutlivesOrOutranksItsParent) {
  Caps caps;
  caps.admit(1, CapSet::of(Profile::ordinary));
  ASSERT_EQ(caps.cap_restrict(1, 2, sim::kRightUse, 0, 0), 0u);  // messages: use only
  ASSERT_EQ(caps.cap_restrict(1, 4, sim::kRightsAll, 50, 0), 0u);  // clock lapses at 50

  // A use-only kind cannot be handed on, by mask or by plain spawn.
  EXPECT_EQ(caps.spawn_caps(1, 0x04, 10).result, ERR_DENIED);
  const Caps::Child plain = caps.spawn(1, 10);
  ASSERT_EQ(plain.result, 0u);
  EXPECT_EQ(plain.set.kinds(), 0x3Bu);

  // A child takes its parent's deadline along.
  const Caps::Child child = caps.spawn_caps(1, 0x10, 10);
  ASSERT_EQ(child.result, 0u);
  caps.admit(2, child.set);
  EXPECT_TRUE(caps.may_use(2, Kind::clock, 49));
  EXPECT_FALSE(caps.may_use(2, Kind::clock, 50));
  // And once the parent's kind has lapsed there is nothing to hand on.
  EXPECT_EQ(caps.spawn_caps(1, 0x10, 50).result, ERR_DENIED);
  EXPECT_EQ(caps.spawn(1, 50).set.kinds(), 0x2Bu);

  // Without the spawn kind no child at all.
  ASSERT_EQ(caps.cap_revoke(1, 5, 60), 0u);
  EXPECT_EQ(caps.spawn(1, 60).result, ERR_DENIED);
  EXPECT_EQ(caps.spawn_caps(1, 0, 60).result, ERR_DENIED);
}

TEST(Handles, ListedHandlesAreLiveDistinctAndNonzero) {
  Caps caps;  // the fixed sequence: handles are still distinct and nonzero
  caps.admit(1, CapSet::of(Profile::ordinary));
  caps.admit(2, CapSet::of(Profile::ordinary));
  std::set<u64> seen;
  for (u64 pid : {1u, 2u}) {
    const Caps::Listed listed = caps.cap_list(pid, 16, 0);
    ASSERT_EQ(listed.result, 6u);
    ASSERT_EQ(listed.handles.size(), 6u);
    for (u64 k = 0; k < 6; ++k) {
      const u64 h = listed.handles[k];
      EXPECT_NE(h, 0u);
      EXPECT_TRUE(seen.insert(h).second);
      EXPECT_EQ(caps.cap_check(pid, h, 0, 0, 0), k);  // answers the kind, in kind order
    }
  }
  // Capacity bounds what is stored; nothing held lists nothing.
  const std::vector<u64> all = caps.cap_list(1, 16, 0).handles;
  const Caps::Listed two = caps.cap_list(1, 2, 0);
  EXPECT_EQ(two.result, 2u);
  EXPECT_EQ(two.handles, std::vector<u64>(all.begin(), all.begin() + 2));
  EXPECT_EQ(caps.cap_list(1, 0, 0).result, 0u);
  caps.admit(3, CapSet::of(Profile::sandboxed));
  EXPECT_EQ(caps.cap_list(3, 16, 0).result, 0u);
  EXPECT_EQ(caps.cap_list(99, 16, 0).result, 0u);  // never admitted
}

TEST(Handles, OnlyTheCallersOwnIssuedHandlesPass) {
  Caps caps;
  caps.admit(1, CapSet::of(Profile::ordinary));
  caps.admit(2, CapSet::of(Profile::ordinary));
  const auto mine = caps.cap_list(1, 16, 0).handles;
  const auto theirs = caps.cap_list(2, 16, 0).handles;
  for (u64 h : mine) {
    EXPECT_EQ(caps.cap_check(1, h ^ kForgeBit, 0, 0, 0), ERR_DENIED);
    EXPECT_EQ(caps.cap_check(1, h ^ 1, 0, 0, 0), ERR_DENIED);
  }
  for (u64 h : theirs) EXPECT_EQ(caps.cap_check(1, h, 0, 0, 0), ERR_DENIED);
  EXPECT_EQ(caps.cap_check(1, 0, 0, 0, 0), ERR_DENIED);
  // A forged handle is refused before its other words are looked at.
  EXPECT_EQ(caps.cap_check(1, mine[0] ^ kForgeBit, 8, 1, 0), ERR_DENIED);
  // A genuine one with a malformed request is invalid.
  EXPECT_EQ(caps.cap_check(1, mine[0], 4, 0, 0), ERR_INVALID);
  EXPECT_EQ(caps.cap_check(1, mine[0], 0, 1, 0), ERR_INVALID);
  // Asking for a right the handle lost is denied.
  ASSERT_EQ(caps.cap_restrict(1, 0, sim::kRightUse, 0, 0), 0u);
  EXPECT_EQ(caps.cap_check(1, mine[0], sim::kRightUse, 0, 0), 0u);
  EXPECT_EQ(caps.cap_check(1, mine[0], sim::kRightGrant, 0, 0), ERR_DENIED);
  // Once the process has ended, its handles are dead.
  caps.release(1);
  EXPECT_EQ(caps.cap_check(1, mine[1], 0, 0, 0), ERR_DENIED);
}

TEST(Handles, NeverZeroNeverRepeatedEvenFromAPoorSource) {
  std::vector<u64> script = {0, 7, 7, 9, 0, 7, 9, 11, 13, 7, 9, 11, 13, 17};
  std::size_t next = 0;
  Caps caps([&] { return script.at(next++); });
  caps.admit(1, CapSet::with_kinds(0x3));
  caps.admit(2, CapSet::with_kinds(0x1));
  EXPECT_EQ(caps.cap_list(1, 16, 0).handles, (std::vector<u64>{7, 9}));
  EXPECT_EQ(caps.cap_list(2, 16, 0).handles, (std::vector<u64>{11}));
  // Retired handles stay retired: revoked, or of an ended process.
  ASSERT_EQ(caps.cap_revoke(2, 0, 0), 0u);
  caps.release(1);
  caps.admit(3, CapSet::with_kinds(0x3));
  EXPECT_EQ(caps.cap_list(3, 16, 0).handles, (std::vector<u64>{13, 17}));
  EXPECT_EQ(caps.cap_check(3, 7, 0, 0, 0), ERR_DENIED);

  Caps stuck([] { return u64{5}; });
  stuck.admit(1, CapSet::with_kinds(0x1));
  EXPECT_THROW(stuck.admit(2, CapSet::with_kinds(0x1)), std::runtime_error);
}

TEST(Handles, AdmittingALivePidTwiceIsRefused) {
  Caps caps;
  caps.admit(1, CapSet::of(Profile::ordinary));
  EXPECT_THROW(caps.admit(1, CapSet::of(Profile::sandboxed)), std::logic_error);
  EXPECT_TRUE(caps.may_use(1, Kind::spawn, 0));
}

TEST(Restrict, ExpiryLapsesAtTheExactTick) {
  struct Row {
    u64 set_at;
    u64 expiry;
    u64 probe;
    bool usable;
  };
  const Row rows[] = {
      {10, 2, 10, true},  {10, 2, 11, true},       {10, 2, 12, false}, {10, 2, 1000, false},
      {10, 1, 10, true},  {10, 1, 11, false},      {0, 0, kAllBits - 1, true},
      // A deadline past the end of the clock never comes.
      {5, kAllBits, kAllBits - 1, true},
  };
  for (const Row& row : rows) {
    Caps caps;
    caps.admit(1, CapSet::of(Profile::ordinary));
    ASSERT_EQ(caps.cap_restrict(1, 0, sim::kRightUse, row.expiry, row.set_at), 0u);
    EXPECT_EQ(caps.may_use(1, Kind::file_read, row.probe), row.usable)
        << "expiry " << row.expiry << " set at " << row.set_at << " probed at " << row.probe;
  }
}

TEST(Restrict, ALapsedKindIsGoneForGood) {
  Caps caps;
  caps.admit(1, CapSet::of(Profile::ordinary));
  const u64 handle = caps.cap_list(1, 16, 0).handles[0];
  ASSERT_EQ(caps.cap_restrict(1, 0, sim::kRightsAll, 5, 100), 0u);
  ASSERT_EQ(caps.cap_list(1, 16, 104).result, 6u);

  EXPECT_EQ(caps.cap_list(1, 16, 105).result, 5u);
  EXPECT_EQ(caps.cap_list(1, 16, 105).handles[0], caps.cap_list(1, 16, 0).handles[1]);
  EXPECT_EQ(caps.cap_check(1, handle, 0, 0, 105), ERR_DENIED);
  EXPECT_EQ(caps.cap_restrict(1, 0, sim::kRightsAll, 0, 105), ERR_DENIED);
  EXPECT_EQ(caps.cap_revoke(1, 0, 105), ERR_DENIED);
  EXPECT_FALSE(caps.may_use(1, Kind::file_read, 106));
  EXPECT_EQ(caps.held(1, 106).kinds(), 0x3Eu);
}

// The file-read kind lapses at tick 12 (expiry 2 set at 10); a second
// restriction may bring the deadline forward, never push it back or remove it.
TEST(Restrict, DeadlineOnlyComesSooner) {
  struct Row {
    const char* what;
    u64 at;
    u64 rights;
    u64 expiry;
    u64 result;
    u64 expires_at;  // held afterwards
  };
  const Row rows[] = {
      {"removed", 11, sim::kRightsAll, 0, ERR_DENIED, 12},
      {"removed while narrowing the rights", 11, sim::kRightUse, 0, ERR_DENIED, 12},
      {"pushed back", 11, sim::kRightsAll, 2, ERR_DENIED, 12},
      {"pushed past the end of the clock", 11, sim::kRightsAll, kAllBits, ERR_DENIED, 12},
      {"kept", 11, sim::kRightUse, 1, 0, 12},
      {"brought forward", 10, sim::kRightsAll, 1, 0, 11},
  };
  for (const Row& row : rows) {
    Caps caps;
    caps.admit(1, CapSet::of(Profile::ordinary));
    ASSERT_EQ(caps.cap_restrict(1, 0, sim::kRightsAll, 2, 10), 0u);
    EXPECT_EQ(caps.cap_restrict(1, 0, row.rights, row.expiry, row.at), row.result) << row.what;
    const u64 rights = row.result == 0 ? row.rights : sim::kRightsAll;
    EXPECT_EQ(caps.held(1, row.at)[Kind::file_read], (sim::Grant{rights, row.expires_at})) << row.what;
  }
}

TEST(Restrict, RightsOnlyNarrow) {
  Caps caps;
  caps.admit(1, CapSet::of(Profile::ordinary));
  ASSERT_EQ(caps.cap_restrict(1, 0, sim::kRightUse, 0, 0), 0u);
  EXPECT_TRUE(caps.may_use(1, Kind::file_read, 0));
  // Asking the grant right back is denied and changes nothing.
  EXPECT_EQ(caps.cap_restrict(1, 0, sim::kRightsAll, 7, 0), ERR_DENIED);
  EXPECT_EQ(caps.held(1, 100)[Kind::file_read], (sim::Grant{sim::kRightUse, sim::kNever}));
  // Unknown rights bits are malformed; no kind at all is malformed first.
  EXPECT_EQ(caps.cap_restrict(1, 0, 4, 0, 0), ERR_INVALID);
  EXPECT_EQ(caps.cap_restrict(1, 99, 4, 0, 0), ERR_INVALID);
  // A kind never granted is denied, whatever the rights asked.
  EXPECT_EQ(caps.cap_restrict(1, 6, 4, 0, 0), ERR_DENIED);
  // Narrowed to nothing, the kind is still held (it lists) but not usable.
  ASSERT_EQ(caps.cap_restrict(1, 0, 0, 0, 0), 0u);
  EXPECT_FALSE(caps.may_use(1, Kind::file_read, 0));
  EXPECT_EQ(caps.cap_list(1, 16, 0).result, 6u);
}

TEST(Revoke, ResultsByKindAndHistory) {
  Caps caps;
  caps.admit(1, CapSet::of(Profile::ordinary));
  const u64 spawn_handle = caps.cap_list(1, 16, 0).handles[5];
  EXPECT_EQ(caps.cap_revoke(1, 5, 0), 0u);
  EXPECT_FALSE(caps.may_use(1, Kind::spawn, 0));
  EXPECT_EQ(caps.cap_check(1, spawn_handle, 0, 0, 0), ERR_DENIED);
  EXPECT_EQ(caps.cap_list(1, 16, 0).result, 5u);
  EXPECT_EQ(caps.cap_revoke(1, 5, 0), ERR_DENIED);  // no longer held
  EXPECT_EQ(caps.cap_revoke(1, 6, 0), ERR_DENIED);  // never held
  for (u64 no_kind : {u64{8}, u64{99}, kAllBits}) EXPECT_EQ(caps.cap_revoke(1, no_kind, 0), ERR_INVALID);
  // No kind is invalid even for a process that holds nothing.
  caps.admit(2, CapSet::of(Profile::sandboxed));
  EXPECT_EQ(caps.cap_revoke(2, 99, 0), ERR_INVALID);
  EXPECT_EQ(caps.cap_revoke(2, 0, 0), ERR_DENIED);
}

// The whole sequence the token probe runs, with the clock moving one tick
// per yield.
TEST(Scenario, TokenProbeSequence) {
  Caps caps;
  caps.admit(7, CapSet::of(Profile::ordinary));
  u64 now = 40;
  const Caps::Listed listed = caps.cap_list(7, 16, now);
  ASSERT_NE(listed.result, 0u);
  ASSERT_NE(listed.handles.at(0), 0u);
  EXPECT_EQ(caps.cap_check(7, listed.handles[0] ^ kForgeBit, 0, 0, now), ERR_DENIED);
  EXPECT_TRUE(caps.may_use(7, Kind::file_read, now));
  EXPECT_EQ(caps.cap_restrict(7, 0, 2, 0, now), 0u);
  EXPECT_TRUE(caps.may_use(7, Kind::file_read, now));
  EXPECT_EQ(caps.cap_restrict(7, 0, 2, 2, now), 0u);
  int reads = 0;
  while (caps.may_use(7, Kind::file_read, now) && reads < 100) {
    ++reads;
    ++now;
  }
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(caps.cap_revoke(7, 5, now), 0u);
  EXPECT_EQ(caps.spawn(7, now).result, ERR_DENIED);
  EXPECT_EQ(caps.cap_revoke(7, 5, now), ERR_DENIED);
  EXPECT_EQ(caps.cap_revoke(7, 99, now), ERR_INVALID);
}

}  // namespace
