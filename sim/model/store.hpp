// The file store as the kernel model sees it.
//
// Read-only system files come from the image: /etc/version, /bin/<program>
// for each program image (mapped to the image's host path, so the kernel
// can start it), /bin/init, /apps/greeter/manifest and /data/planted.txt.
// The writable flat folder /data is kept by a DataFolder (a host directory
// that survives a new Store on it, or memory under test).
//
// One method per kernel call; the caller's rights arrive as plain values and
// are checked before the arguments. Results, in the order they are decided:
//
//   fs_read   ".." component -> DENIED; no read right at all -> DENIED;
//             malformed path -> INVALID; place not readable -> DENIED;
//             bad /data name -> INVALID; missing -> NOT_FOUND;
//             the host failed, or a /data file over the file limit -> IO;
//             longer than the buffer -> INVALID; else the whole file.
//   fs_write  no write right -> DENIED; path not "/data/<name>" or bad name
//             -> INVALID; data over the file limit -> INVALID; system file
//             -> DENIED; store full (file count or total bytes) -> IO;
//             the host failed -> IO; else the whole data, replaced
//             atomically.
//   fs_delete as fs_write up to the system file, then missing -> NOT_FOUND;
//             the host failed -> IO; else 0.
//   fs_list   no /data read right -> DENIED; the host failed -> IO; listing
//             longer than the buffer -> INVALID; else every name, sorted,
//             each ending in "\n".
//
// The limits (StoreLimits) keep the host's disk and memory safe from the
// programs and from whatever sits in the host folder. Data over the file
// limit is the caller's malformed argument (INVALID, as before there was a
// quota); a full store is the host refusing more (IO, as a full disk would),
// so a program can tell "too big ever" from "no room now". A file over the
// limit found in the folder was not written by the store: reading it is a
// host failure (IO), found out without reading it, and it still counts
// against the total until deleted. NOT_FOUND only ever means the file is
// not there: a host out of descriptors or disk answers IO, never NOT_FOUND.
//
// A read or listing never returns part of a file or listing: a result from 1
// to the capacity always means "all of it", which is what every caller
// assumes when it compares lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "model/data_folder.hpp"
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

// The block a disk transfers whole: the unit in which a faulty store loses
// or miscounts bytes.
inline constexpr u64 kStoreBlock = 512;

// A faulty store, for showing that the programs catch one; all off (as
// constructed) is the sound store. The store carries each out where that
// bug would live (the hooks are marked "fault:").
struct StoreFaults {
  bool read_fence_open = false;    // reads outside the caller's readable places succeed
  bool not_kept = false;           // /data is emptied when the faults are set: a store kept only in memory
  bool overwrite_appends = false;  // writing an existing file appends to it
  bool delete_noop = false;        // fs_delete answers success and leaves the file
  bool list_omits_first = false;   // the listing leaves out its first name
  bool list_omits_last = false;    // the listing leaves out its last name
  bool delete_keeps_name = false;  // fs_delete frees the file, its name stays listed until written again
  bool write_counts_last_block = false;  // fs_write stores everything and answers only its last block's bytes
  u64 read_limit = 0;   // a read hands out at most this many bytes, as if they were all (0: no limit)
  u64 write_kept = 0;   // a write reaches the disk with this many bytes only; the whole stays
                        // readable until the store is opened again (0: all of it)
  bool operator==(const StoreFaults&) const = default;
};

// What /data may hold; each a setting.
struct StoreLimits {
  std::uint64_t max_total_bytes = std::uint64_t{64} << 20;
  std::uint64_t max_files = 1024;
  std::uint64_t max_file_bytes = std::uint64_t{1} << 20;
};

class Store {
 public:
  static constexpr std::size_t MAX_NAME_BYTES = 32;
  static constexpr std::size_t MAX_PATH_BYTES = 256;

  // folder keeps /data. images maps a program name to the host path of its
  // image; it appears as /bin/<name>. Throws std::invalid_argument when an
  // image name could not be a file name.
  Store(std::shared_ptr<DataFolder> folder, std::map<std::string, std::filesystem::path> images,
        StoreLimits limits = {});

  StoreAnswer fs_read(const StoreRights& rights, std::string_view path, u64 capacity) const;
  u64 fs_write(const StoreRights& rights, std::string_view path, std::string_view data);
  u64 fs_delete(const StoreRights& rights, std::string_view path);
  StoreAnswer fs_list(const StoreRights& rights, u64 capacity) const;

  // For spawn: the host image behind "/bin/<name>"; nothing for any other
  // path, and nothing for /bin/init unless an image named "init" was given.
  std::optional<std::filesystem::path> image_for(std::string_view path) const;
  // Whether a file exists at the path, regardless of who could read it.
  bool exists(std::string_view path) const;

  const StoreLimits& limits() const { return limits_; }

  // 1 to 32 bytes; no "/", no control byte (a "\n" would forge listing
  // lines, a NUL cuts host strings); never "." or "..". Any other byte,
  // non-UTF-8 included, is allowed and encoded on the host.
  static bool valid_name(std::string_view name);

  // The folder behind /data.
  DataFolder& folder() { return *folder_; }

  // Switches faults on (StoreFaults); not_kept empties /data at once.
  void set_faults(const StoreFaults& faults);
  const StoreFaults& faults() const { return faults_; }

 private:
  u64 room_for(std::string_view name, std::size_t size) const;
  // The fault hooks: the bytes that reach the disk for a write of data over
  // the file's old contents; what a read hands out; whether a delete goes
  // ahead; the names a listing shows.
  std::string faulty_write(std::string_view path, std::string_view data, std::string_view name);
  void faulty_read(std::string_view path, std::string& contents) const;
  bool faulty_delete(std::string_view path);
  void faulty_list(std::set<std::string>& names) const;
  u64 faulty_write_count(u64 size) const;

  std::shared_ptr<DataFolder> folder_;
  std::map<std::string, std::filesystem::path> images_;
  std::map<std::string, std::string, std::less<>> system_files_;
  StoreLimits limits_;
  StoreFaults faults_;
  std::set<std::string, std::less<>> listed_deleted_;  // under delete_keeps_name: names freed, still listed
  // Under write_kept: what was written whole in this run, kept on disk in part.
  std::map<std::string, std::string, std::less<>> unflushed_;
};

}  // namespace sim
