// The rights profiles a program can be started with: one table holding each
// profile's name, the capability kinds it starts with, the places of the
// store it may read and a one-line summary. The kernel admits a process with
// its profile's kinds (CapSet::of), and the store's rights of a process come
// from its profile's places (store_rights).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "model/kinds.hpp"
#include "model/store.hpp"

namespace sim {

enum class Profile { ordinary, sandboxed, read_fenced, no_write, no_network, service, child };

// What of the store a process may read once it can use the file-read kind.
struct ReadablePlaces {
  bool etc = false;
  bool data = false;     // the files of /data, and its listing
  bool own_app = false;  // /apps/<its program name>
};

struct ProfileInfo {
  Profile profile;
  std::string_view name;  // as a boot manifest or `run --profile` names it
  // The kinds a process started with the profile holds, each with every
  // right and no deadline; nothing for child, whose set its parent's spawn
  // decides.
  std::optional<u64> kinds;
  ReadablePlaces reads;
  std::string_view summary;
};

// Every profile, ordinary first.
std::span<const ProfileInfo> all_profiles();
const ProfileInfo& profile_info(Profile profile);

// "ordinary", "sandboxed", "read-fenced", "no-write", "no-network",
// "service", "child".
std::string_view profile_name(Profile profile);
std::optional<Profile> parse_profile(std::string_view name);

// The store's rights of a process of `program` started with `profile` that
// can use the kinds of `usable` now: writing with the file-write kind;
// reading the profile's places with the file-read kind, nothing without it.
StoreRights store_rights(Profile profile, std::string_view program, u64 usable);

}  // namespace sim
