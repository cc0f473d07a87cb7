// A data folder in memory: the store of unit tests and of the fuzzer.
// Entries that are no regular file, and host failures, are planted by hand
// so that every answer of a host folder can be had without a host.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "model/data_folder.hpp"

namespace sim {

class MemoryFolder : public DataFolder {
 public:
  enum class Op { read, replace, remove, list };

  FolderRead read(std::string_view name, std::size_t limit) const override;
  FolderStatus replace(std::string_view name, std::string_view bytes) override;
  FolderStatus remove(std::string_view name) override;
  FolderList list() const override;

  std::map<std::string, std::string, std::less<>> files;
  // Names taken by something that is no regular file (a directory, a FIFO,
  // a symbolic link): not_found to read and remove, never listed.
  std::set<std::string, std::less<>> others;
  // While set, every operation of that kind answers this status and
  // changes nothing (io: the host ran out of descriptors or disk).
  std::map<Op, FolderStatus> failing;
  // How many bytes reads have taken from files, to show what was not read.
  mutable std::size_t bytes_read = 0;
};

}  // namespace sim
