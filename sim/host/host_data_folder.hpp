// The store's /data in a host directory, and the lock that keeps it to one
// velmora-sim at a time.
//
// A store name becomes a host file name by keeping [A-Za-z0-9._-] and
// writing every other byte as "%XX" (upper-case hex). The result never holds
// "/" or NUL and, since "." and ".." are not store names, is never a
// directory reference, so it stays inside the directory. Decoding accepts
// only this canonical form, so "A" and "%41" cannot both list as "A".
//
// The folder's own files start with "%" followed by what is no hex escape,
// so they never decode to a store name and never list:
//   %lock                      the lock file, locked for the folder's life
//   %tmp-<pid>-<serial>-<name> a write in flight by process <pid>
//
// Every entry is looked at without following symbolic links and without
// opening anything that is no regular file; a file is never read past the
// caller's limit + 1 bytes. A host failure (descriptors, disk, permissions)
// answers io; only ENOENT, or an entry that is no regular file, answers
// not_found.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "model/data_folder.hpp"

namespace sim::host {

// Another velmora-sim holds the folder's lock.
class DataFolderInUse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HostDataFolder : public DataFolder {
 public:
  enum class WhenInUse { refuse, wait };

  // Creates dir when missing and takes its lock: when another instance
  // holds it, throws DataFolderInUse (refuse) or waits until it is free.
  // With the lock held, removes the temporaries left by writes of
  // processes that are gone. Throws std::runtime_error when the directory
  // cannot be made, opened or locked.
  explicit HostDataFolder(std::filesystem::path dir, WhenInUse when_in_use = WhenInUse::refuse);
  ~HostDataFolder() override;
  HostDataFolder(const HostDataFolder&) = delete;
  HostDataFolder& operator=(const HostDataFolder&) = delete;

  FolderRead read(std::string_view name, std::size_t limit) const override;
  FolderStatus replace(std::string_view name, std::string_view bytes) override;
  FolderStatus remove(std::string_view name) override;
  FolderList list() const override;

  const std::filesystem::path& dir() const { return dir_; }

  // Called between the synced temporary file and the rename, so a test can
  // stop a write exactly where a crash would leave the most behind.
  void set_before_rename(std::function<void()> hook) { before_rename_ = std::move(hook); }

 private:
  void lock(WhenInUse when_in_use);
  void remove_stale_temporaries();

  std::filesystem::path dir_;
  int dir_fd_ = -1;   // every operation is relative to it
  int lock_fd_ = -1;  // holds the lock
  std::function<void()> before_rename_;
  std::uint64_t temp_serial_ = 0;
};

// Where /data lives when nobody says otherwise: $XDG_DATA_HOME/velmora/data,
// else ~/.local/share/velmora/data, else a per-user folder under /tmp.
std::filesystem::path default_data_dir();

// The host file name of a store name, and the store name of a host file
// name (nothing for a name the folder did not make from a store name).
std::string host_name(std::string_view name);
std::optional<std::string> store_name(std::string_view host);

}  // namespace sim::host
