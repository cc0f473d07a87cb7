// Where the store's writable /data is kept: a flat folder of named files,
// behind an interface so the kernel model never touches the host itself.
// The host folder (host/host_data_folder.hpp) keeps it in a host directory;
// MemoryFolder (model/memory_folder.hpp) keeps it in memory for tests and
// the fuzzer.
//
// Names are store names, already checked by the store (Store::valid_name);
// how they are kept is the folder's business. Every answer tells "there is
// no such file" (not_found) apart from "the host failed" (io): only a file
// that is really absent, or an entry that is no regular file, is not_found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class FolderStatus {
  ok,
  not_found,  // no such file, or the entry is no regular file
  too_large,  // read: the file holds more than the limit
  io,         // the host failed (descriptors, disk, permissions, ...)
};

struct FolderRead {
  FolderStatus status = FolderStatus::ok;
  std::string bytes;  // the whole file when ok, else empty
};

struct FolderEntry {
  std::string name;
  std::uint64_t size = 0;
};

struct FolderList {
  FolderStatus status = FolderStatus::ok;
  std::vector<FolderEntry> entries;  // every file, in no particular order
};

class DataFolder {
 public:
  virtual ~DataFolder() = default;

  // The whole file. A file of more than `limit` bytes is too_large, found
  // out without reading more than limit + 1 bytes of it.
  virtual FolderRead read(std::string_view name, std::size_t limit) const = 0;
  // Replaces the file whole: after a crash at any point the folder holds
  // either the old file or the new one. ok or io.
  virtual FolderStatus replace(std::string_view name, std::string_view bytes) = 0;
  // ok, not_found (no regular file of that name) or io.
  virtual FolderStatus remove(std::string_view name) = 0;
  // Every file with its size, read without opening any file.
  virtual FolderList list() const = 0;
};

}  // namespace sim
