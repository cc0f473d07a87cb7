/*
 * Serves the data-folder operations from the in-memory maps of MemoryFolder. Each operation first
 * looks up its kind in failing and, when one is planted, answers that status and changes nothing.
 * Otherwise read, remove and list work on files alone, and replace refuses a name held in others
 * with io. read adds to bytes_read although it is const, which the mutable counter allows.
 */
#include "model/memory_folder.hpp"

namespace sim {

FolderRead MemoryFolder::read(std::string_view name, std::size_t limit) const {
  if (auto fault = failing.find(Op::read); fault != failing.end()) return {fault->second, {}};
  auto file = files.find(name);
  if (file == files.end()) return {FolderStatus::not_found, {}};
  // A file over the limit counts limit + 1 bytes, not its size: with limit 10, a 15-byte file adds
  // 11 and hands back no bytes.
  if (file->second.size() > limit) {
    bytes_read += limit + 1;
    return {FolderStatus::too_large, {}};
  }
  bytes_read += file->second.size();
  return {FolderStatus::ok, file->second};
}

FolderStatus MemoryFolder::replace(std::string_view name, std::string_view bytes) {
  if (auto fault = failing.find(Op::replace); fault != failing.end()) return fault->second;
  if (others.contains(name)) return FolderStatus::io;  // a rename over a directory fails
  files.insert_or_assign(std::string(name), std::string(bytes));
  return FolderStatus::ok;
}

FolderStatus MemoryFolder::remove(std::string_view name) {
  if (auto fault = failing.find(Op::remove); fault != failing.end()) return fault->second;
  auto file = files.find(name);
  if (file == files.end()) return FolderStatus::not_found;
  files.erase(file);
  return FolderStatus::ok;
}

FolderList MemoryFolder::list() const {
  if (auto fault = failing.find(Op::list); fault != failing.end()) return {fault->second, {}};
  FolderList listing;
  for (const auto& [name, bytes] : files) listing.entries.push_back({name, bytes.size()});
  return listing;
}

}  // namespace sim
