// Capabilities: which kinds of kernel service each process may use, with
// which rights and until which tick.
//
// Kinds: the shared list kinds.def (kinds.hpp). Which kind each call needs
// is calls.def's kind column; the kernel checks it before the call's handler.
//
// Rights of a held kind, a bit set:
//   bit 0 grant  the kind may be handed to a child by spawn or spawn_caps
//   bit 1 use    the calls the kind governs may be made
// A kind is issued with both (3). cap_restrict can only drop bits, so rights
// 2 is "use, but keep it to yourself": reads keep working after narrowing
// the file-read kind to 2, and no child can be given it any more.
//
// Expiry: cap_restrict with a nonzero expiry e at tick t makes the kind
// lapse at tick t + e (usable at t + e - 1, not at t + e); 0 asks for no
// deadline. Like the rights, a deadline only ever comes sooner: a request
// whose deadline is later than the one held (none at all included) asks for
// more than is held and is denied, so a program cannot undo an expiry that
// it, or the parent that started it, set. A lapsed kind is gone, exactly as if revoked at that tick: it no
// longer lists, its handle is refused, revoking or restricting it is denied
// and nothing revives it. Every call that needs a kind already answers
// ERR_DENIED alike for a kind revoked, never granted or expired, so a fourth
// state ("held but lapsed") would be visible only as an inconsistency.
//
// Handles: one per held kind, drawn from the random source when the kind is
// issued (the system's is the host's entropy, host/random.hpp); never 0, unique among every handle this store has issued, and
// never issued again after its kind is revoked, lapses or its process ends.
// A handle names its kind for the life of the process; narrowing keeps it.
//
// Ticks passed in ("now") come from the kernel clock and never decrease.
// A pid the store has never admitted holds nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "model/kinds.hpp"
#include "model/profiles.hpp"
#include "model/result.hpp"

namespace sim {

inline constexpr u64 kRightGrant = 1;
inline constexpr u64 kRightUse = 2;
inline constexpr u64 kRightsAll = kRightGrant | kRightUse;

// A deadline that is never reached.
inline constexpr u64 kNever = ~u64{0};

// Faulty capabilities, for showing that the programs catch them; as
// constructed, the sound ones (the hooks are marked "fault:").
struct CapFaults {
  bool expiry_ignored = false;         // a deadline never takes effect
  u64 expiry_late = 0;                 // ticks a deadline takes effect after it is due
  bool child_gets_parent_set = false;  // spawn_caps gives the child every kind its parent holds
  bool child_rights_dropped = false;   // spawn_caps gives the child the mask's kinds without their rights
  bool unmatched_handle_honoured = false;  // cap_check answers a handle matching none with the last kind it tried
  bool handle_owner_ignored = false;   // cap_check finds a handle among every process's, not the caller's
  bool revoke_keeps = false;           // cap_revoke answers success and the kind stays
  bool revoke_kind_below = false;      // cap_revoke takes away the kind numbered one below the one named
  bool restrict_unchecked = false;     // cap_restrict grants whatever rights and kind are asked for
  bool operator==(const CapFaults&) const = default;
};

struct Grant {
  u64 rights = kRightsAll;
  u64 expires_at = kNever;  // first tick at which the kind is unusable
  bool operator==(const Grant&) const = default;
};

// A set of kinds with their grants and no handles yet: what a profile or a
// spawn hands a new process.
class CapSet {
 public:
  // Every kind of the mask with all rights and no deadline; bits that name
  // no kind are ignored (spawn_caps refuses such masks before this point).
  static CapSet with_kinds(u64 mask);

  // The kinds of a profile (profiles.hpp); a child's profile holds none
  // by itself, its set comes from spawn or spawn_caps.
  static CapSet of(Profile profile);

  // By the names a boot manifest uses ("ordinary", "read-fenced", ...);
  // nothing for "child" and for names no profile has.
  static std::optional<CapSet> profile(std::string_view name);

  const std::optional<Grant>& operator[](Kind kind) const;
  std::optional<Grant>& operator[](Kind kind);
  u64 kinds() const;  // mask of the kinds in the set
  bool operator==(const CapSet&) const = default;

 private:
  std::array<std::optional<Grant>, kKinds> grants_{};
};

class Caps {
 public:
  using RandomSource = std::function<u64()>;

  Caps();  // handles from a fixed sequence; the system gives host entropy
  explicit Caps(RandomSource random);

  // A process starts with a set: one fresh handle per kind. Admitting a pid
  // that is still admitted is a kernel bug and throws std::logic_error.
  void admit(u64 pid, const CapSet& set);
  // The process ended; its handles stay retired.
  void release(u64 pid);

  // The question every other family asks before acting: does pid hold kind
  // at tick now, with the use right, not lapsed.
  bool may_use(u64 pid, Kind kind, u64 now) const;

  // The live part of pid's set at tick now (lapsed kinds left out).
  CapSet held(u64 pid, u64 now) const;

  // The capability half of a spawn. result is 0 with the child's set, which
  // the kernel admits under the new pid once the image is started, or an
  // error code and no child.
  struct Child {
    u64 result = 0;
    CapSet set;
  };

  // spawn_caps (14). The child holds exactly the kinds of the mask, each with
  // the parent's rights and deadline, so never more than the parent. Checked
  // in this order: the parent may use spawn (else ERR_DENIED, whatever the
  // mask); the mask names only kinds (else ERR_INVALID); the parent holds
  // every kind of the mask with the grant right (else ERR_DENIED). A mask
  // asking for more than the parent holds is refused whole, never narrowed
  // to what the parent has.
  Child spawn_caps(u64 parent, u64 mask, u64 now) const;

  // spawn (4). As spawn_caps with the mask of every kind the parent holds
  // with the grant right.
  Child spawn(u64 parent, u64 now) const;

  // cap_list (15). The handles of pid's live kinds in kind order, at most
  // capacity of them; result is how many were stored (0 when pid holds
  // nothing or capacity is 0).
  struct Listed {
    u64 result = 0;
    std::vector<u64> handles;
  };
  Listed cap_list(u64 pid, u64 capacity, u64 now) const;

  // cap_check (16) with (handle, rights, reserved). Answers the number of the
  // kind the handle names when it is a live handle issued to pid holding at
  // least the rights asked for (0 asks for none). ERR_DENIED for any value
  // not issued to pid (another process's handle, a revoked or lapsed one, a
  // forged one) and for rights not held; ERR_INVALID for rights bits above
  // bit 1 or a nonzero reserved word, judged only once the handle is known
  // to be pid's own.
  u64 cap_check(u64 pid, u64 handle, u64 rights, u64 reserved, u64 now) const;

  // cap_revoke (17). 0 when pid gave the kind up; ERR_INVALID for a number
  // that is no kind; ERR_DENIED when the kind is not held (never granted,
  // revoked before, or lapsed).
  u64 cap_revoke(u64 pid, u64 kind, u64 now);

  // cap_restrict (18). Sets the kind's rights to the ones given, which must
  // be a subset of those held, and its deadline (none for expiry 0,
  // otherwise now + expiry, saturating at kNever), which must be no later
  // than the one held. Checked in this order: ERR_INVALID for a number that
  // is no kind; ERR_DENIED when the kind is not held; ERR_INVALID for rights
  // bits above bit 1; ERR_DENIED for a right not held; ERR_DENIED for a
  // deadline later than the one held. Nothing changes on an error.
  u64 cap_restrict(u64 pid, u64 kind, u64 rights, u64 expiry, u64 now);

  CapFaults faults;

 private:
  struct Held {
    Grant grant;
    u64 handle;
  };
  using Slots = std::array<std::optional<Held>, kKinds>;

  // cap_check's answer once the handle is found: the kind, or the error
  // for bad arguments or rights not held.
  static u64 judged_check(const Held& held, u64 kind, u64 rights, u64 reserved);
  const Held* live(u64 pid, Kind kind, u64 now) const;
  Held* live(u64 pid, Kind kind, u64 now);
  u64 issue();

  RandomSource random_;
  std::unordered_set<u64> issued_;  // every handle ever issued, live or retired
  std::map<u64, Slots> processes_;
};

}  // namespace sim
