// The file store as the kernel model sees it.
//
// Read-only system files come from the image: /etc/version, /bin/<program>
// for each program image (mapped to the image's host path, so the kernel
// can start it), /bin/init, /apps/greeter/manifest and /data/planted.txt.
// The writable flat folder /data lives in a host directory and survives a
// new Store on the same directory.
//
// One method per kernel call; the caller's rights arrive as plain values and
// are checked before the arguments. Results, in the order they are decided:
//
//   fs_read   ".." component -> DENIED; no read right at all -> DENIED;
//             malformed path -> INVALID; place not readable -> DENIED;
//             bad /data name -> INVALID; missing -> NOT_FOUND;
//             longer than the buffer -> INVALID; else the whole file.
//   fs_write  no write right -> DENIED; path not "/data/<name>" or bad name
//             -> INVALID; data too long -> INVALID; system file -> DENIED;
//             else the whole data, replaced atomically.
//   fs_delete as fs_write, then missing -> NOT_FOUND, else 0.
//   fs_list   no /data read right -> DENIED; listing longer than the buffer
//             -> INVALID; else every name, sorted, each ending in "\n".
//
// A read or listing never returns part of a file or listing: a result from 1
// to the capacity always means "all of it", which is what every caller
// assumes when it compares lengths.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/result.hpp"

namespace sim {

// What a caller may do with the store, derived by the kernel from its
// profile and the file kinds it can use (store_rights, profiles.hpp).
struct StoreRights {
  bool may_write = false;  // create, replace and delete files in /data
  bool read_etc = false;
  bool read_data = false;  // read files of /data and list it
  std::string app;         // its own /apps/<app> is readable; empty for none
};

// A call's result and the bytes to place at the start of the caller's
// buffer (empty whenever the result is an error).
struct StoreAnswer {
  u64 result = 0;
  std::string bytes;
};

class Store {
 public:
  static constexpr std::size_t MAX_NAME_BYTES = 32;
  static constexpr std::size_t MAX_PATH_BYTES = 256;
  static constexpr std::size_t MAX_FILE_BYTES = std::size_t{1} << 20;

  // data_dir is created when missing; a leftover temporary file from an
  // interrupted write is removed. images maps a program name to the host
  // path of its image; it appears as /bin/<name>. Throws when the data
  // directory cannot be made or an image name could not be a file name.
  Store(std::filesystem::path data_dir, std::map<std::string, std::filesystem::path> images);

  StoreAnswer fs_read(const StoreRights& rights, std::string_view path, u64 capacity) const;
  u64 fs_write(const StoreRights& rights, std::string_view path, std::string_view data);
  u64 fs_delete(const StoreRights& rights, std::string_view path);
  StoreAnswer fs_list(const StoreRights& rights, u64 capacity) const;

  // For spawn: the host image behind "/bin/<name>"; nothing for any other
  // path, and nothing for /bin/init unless an image named "init" was given.
  std::optional<std::filesystem::path> image_for(std::string_view path) const;
  // Whether a file exists at the path, regardless of who could read it.
  bool exists(std::string_view path) const;

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // 1 to 32 bytes; no "/", no control byte (a "\n" would forge listing
  // lines, a NUL cuts host strings); never "." or "..". Any other byte,
  // non-UTF-8 included, is allowed and encoded on the host.
  static bool valid_name(std::string_view name);

  // Called between the synced temporary file and the rename, so a test can
  // stop a write exactly where a crash would leave the most behind.
  void set_before_rename(std::function<void()> hook) { before_rename_ = std::move(hook); }

 private:
  std::optional<std::string> read_data_file(std::string_view name) const;

  std::filesystem::path data_dir_;
  std::map<std::string, std::filesystem::path> images_;
  std::map<std::string, std::string, std::less<>> system_files_;
  std::function<void()> before_rename_;
  std::uint64_t temp_serial_ = 0;
};

// Where /data lives when nobody says otherwise: $XDG_DATA_HOME/velmora/data,
// else ~/.local/share/velmora/data, else a per-user folder under /tmp.
std::filesystem::path default_data_dir();

}  // namespace sim
