/*
 * Holds the single profile table, where each row gives a profile's name, starting kinds, readable
 * places and description, and answers lookups by profile or by name from it. store_rights joins a
 * profile's readable places with the kinds a process can actually use, so no place is readable
 * unless file_read is usable.
 */
#include "model/profiles.hpp"

#include <string>

namespace sim {

namespace {

// The other rows derive from this mask by clearing bits, e.g. no-write is this set without
// file_write.
constexpr u64 kOrdinaryKinds = kind_bit(Kind::file_read) | kind_bit(Kind::file_write) |
                               kind_bit(Kind::messages) | kind_bit(Kind::network) |
                               kind_bit(Kind::clock) | kind_bit(Kind::spawn);
constexpr ReadablePlaces kEverywhere{true, true, true};

// The child row has no kinds of its own (nullopt); its kinds come from the parent at spawn.
constexpr ProfileInfo kProfiles[] = {
    {Profile::ordinary, "ordinary", kOrdinaryKinds, kEverywhere,
     "files, messages, network, clock and spawn; reads /etc, /data and its own /apps"},
    {Profile::sandboxed, "sandboxed", 0, {}, "no kind at all"},
    {Profile::read_fenced, "read-fenced",
     kind_bit(Kind::file_read) | kind_bit(Kind::messages) | kind_bit(Kind::clock),
     {true, false, true},
     "file read, messages and clock; reads only /etc and its own /apps"},
    {Profile::no_write, "no-write", kOrdinaryKinds & ~kind_bit(Kind::file_write), kEverywhere,
     "ordinary without file write"},
    {Profile::no_network, "no-network", kOrdinaryKinds & ~kind_bit(Kind::network), kEverywhere,
     "ordinary without network"},
    {Profile::service, "service", kOrdinaryKinds, kEverywhere,
     "ordinary, for a program the supervisor runs"},
    {Profile::child, "child", std::nullopt, kEverywhere,
     "a spawned program: the kinds its parent hands it; never started by name"},
};

}  // namespace

std::span<const ProfileInfo> all_profiles() { return kProfiles; }

const ProfileInfo& profile_info(Profile profile) {
  for (const ProfileInfo& info : kProfiles)
    if (info.profile == profile) return info;
  // Falls back to the ordinary row for a profile value the table lacks.
  return kProfiles[0];  // every enumerator has its row
}

std::string_view profile_name(Profile profile) { return profile_info(profile).name; }

// Matches the table's names exactly, hyphens included, e.g. "read-fenced".
std::optional<Profile> parse_profile(std::string_view name) {
  for (const ProfileInfo& info : kProfiles)
    if (info.name == name) return info.profile;
  return std::nullopt;
}

StoreRights store_rights(Profile profile, std::string_view program, u64 usable) {
  StoreRights rights;
  rights.may_write = (usable & kind_bit(Kind::file_write)) != 0;
  // Without file_read no place is readable, but may_write still follows file_write.
  if (!(usable & kind_bit(Kind::file_read))) return rights;
  const ReadablePlaces& places = profile_info(profile).reads;
  rights.read_etc = places.etc;
  rights.read_data = places.data;
  // The own-app place names only the program itself.
  if (places.own_app) rights.app = std::string(program);
  return rights;
}

}  // namespace sim
