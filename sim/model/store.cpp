/*
 * Models the file store: fixed read-only system files plus the flat /data folder that a DataFolder
 * keeps, answering the four file calls from the caller's StoreRights. Rights and path shape are
 * checked before the folder is touched, and fs_write checks for room over the whole listing before
 * it replaces a file. The fault hooks act only through faults_, listed_deleted_ and unflushed_,
 * which set_faults resets together.
 */
#include "model/store.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <stdexcept>
#include <vector>

namespace sim {

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------ paths

// Pieces between "/" separators, the empty ones included.
std::vector<std::string_view> components(std::string_view path) {
  // Always returns at least one piece: "" gives {""}, "etc//x" gives {"etc", "", "x"}, and a
  // trailing "/" ends in an empty piece.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

bool has_dotdot(std::string_view path) {
  for (std::string_view piece : components(path))
    if (piece == "..") return true;
  return false;
}

// The name of a write-side path, or nothing when the path is not exactly
// "/data/" followed by a valid name. No resolving: "/etc/../data/x" is not
// in /data, and "/data/sub/dir" holds a "/" in its name.
std::optional<std::string_view> data_name(std::string_view path) {
  constexpr std::string_view prefix = "/data/";
  if (path.size() > Store::MAX_PATH_BYTES || !path.starts_with(prefix)) return std::nullopt;
  std::string_view name = path.substr(prefix.size());
  // A bare "/data/" leaves an empty name, which valid_name refuses.
  if (!Store::valid_name(name)) return std::nullopt;
  return name;
}

u64 error_of(FolderStatus status) {
  // Every other folder failure, too_large included, answers ERR_IO, so NOT_FOUND only ever means
  // absent.
  return status == FolderStatus::not_found ? ERR_NOT_FOUND : ERR_IO;
}

}  // namespace

// ------------------------------------------------------------ the store

bool Store::valid_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_NAME_BYTES || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c < 0x20 || c == 0x7F) return false;
  return true;
}

Store::Store(std::shared_ptr<DataFolder> folder, std::map<std::string, fs::path> images, StoreLimits limits)
    : folder_(std::move(folder)), images_(std::move(images)), limits_(limits) {
  if (!folder_) throw std::invalid_argument("a store needs a data folder");
  for (const auto& [name, host] : images_)
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
      throw std::invalid_argument("not a program name: " + name);

  // Fixed contents, looked up by full path. fs_write and fs_delete refuse these paths, and fs_read
  // serves them before it asks the folder.
  system_files_.emplace("/etc/version", "velmora 0.8\n");
  system_files_.emplace("/bin/init", "");
  system_files_.emplace("/apps/greeter/manifest", "name=greeter\nentry=/bin/greeter\n");
  system_files_.emplace("/data/planted.txt", "planted");
}

StoreAnswer Store::fs_read(const StoreRights& rights, std::string_view path, u64 capacity) const {
  // ".." is refused before anything looks at where the path would lead.
  if (has_dotdot(path)) return {ERR_DENIED, {}};
  if (!rights.read_etc && !rights.read_data && rights.app.empty()) return {ERR_DENIED, {}};

  if (path.size() > MAX_PATH_BYTES || !path.starts_with('/')) return {ERR_INVALID, {}};
  // The path without its leading "/": "/etc/version" gives {"etc", "version"}, while "/" gives
  // {""}, which the empty-piece test refuses, so parts[0] always exists below.
  std::vector<std::string_view> parts = components(path.substr(1));
  for (std::string_view piece : parts)
    if (piece.empty() || piece == ".") return {ERR_INVALID, {}};

  // Access is decided on the place alone, before existence: /bin/init is
  // refused although it exists.
  const std::string_view place = parts[0];
  // With app "greeter", "/apps/greeter/manifest" is readable and "/apps/other/x" is not.
  const bool readable = (place == "etc" && rights.read_etc) ||
                        (place == "data" && rights.read_data) ||
                        (place == "apps" && parts.size() >= 2 && !rights.app.empty() &&
                         parts[1] == rights.app);
  if (!readable && !faults_.read_fence_open) return {ERR_DENIED, {}};  // fault: hook

  std::string contents;
  // A system path wins over a host file of the same name under /data.
  if (auto system = system_files_.find(path); system != system_files_.end()) {
    contents = system->second;
  } else if (place == "data") {
    if (parts.size() != 2 || !valid_name(parts[1])) return {ERR_INVALID, {}};
    FolderRead file = folder_->read(parts[1], limits_.max_file_bytes);
    if (file.status != FolderStatus::ok) return {error_of(file.status), {}};
    contents = std::move(file.bytes);
  } else {
    return {ERR_NOT_FOUND, {}};
  }
  // Applied before the capacity test, so a read_limit cut can make an over-long file fit the
  // buffer.
  faulty_read(path, contents);  // fault: hook
  // Nothing partial: a 10-byte file into a 9-byte buffer is INVALID, while an empty file answers 0
  // even with capacity 0.
  if (contents.size() > capacity) return {ERR_INVALID, {}};
  return {contents.size(), std::move(contents)};
}

u64 Store::fs_write(const StoreRights& rights, std::string_view path, std::string_view data) {
  if (!rights.may_write) return ERR_DENIED;
  std::optional<std::string_view> name = data_name(path);
  if (!name || data.size() > limits_.max_file_bytes) return ERR_INVALID;
  // Checked after the name and size tests, so an over-long write to a system path answers INVALID,
  // not DENIED.
  if (system_files_.contains(path)) return ERR_DENIED;

  // The room check uses the written size, not what faulty_write puts on disk.
  if (const u64 refused = room_for(*name, data.size()); refused != 0) return refused;
  const std::string on_disk = faulty_write(path, data, *name);  // fault: hook
  const FolderStatus status = folder_->replace(*name, on_disk);
  if (status != FolderStatus::ok) return ERR_IO;
  if (auto kept = listed_deleted_.find(*name); kept != listed_deleted_.end()) listed_deleted_.erase(kept);
  return faulty_write_count(data.size());  // fault: hook
}

// 0 when the store has room for `size` bytes under name (replacing what the
// name holds now), else the error to answer.
u64 Store::room_for(std::string_view name, std::size_t size) const {
  const FolderList listing = folder_->list();
  if (listing.status != FolderStatus::ok) return ERR_IO;
  // files starts at 1 and bytes at size for the file being written; an entry of the same name is
  // skipped because it is replaced.
  std::uint64_t files = 1, bytes = size;
  for (const FolderEntry& entry : listing.entries) {
    if (entry.name == name) continue;
    ++files;
    // Each entry adds at most max_total_bytes + 1, and the loop stops once a limit is passed,
    // which bounds the running sum.
    bytes += std::min<std::uint64_t>(entry.size, limits_.max_total_bytes + 1);
    if (files > limits_.max_files || bytes > limits_.max_total_bytes) return ERR_IO;
  }
  // Covers an empty listing: with max_files 0, or a size above max_total_bytes, the write is still
  // refused.
  return files > limits_.max_files || bytes > limits_.max_total_bytes ? ERR_IO : 0;
}

u64 Store::fs_delete(const StoreRights& rights, std::string_view path) {
  if (!rights.may_write) return ERR_DENIED;
  std::optional<std::string_view> name = data_name(path);
  if (!name) return ERR_INVALID;
  if (system_files_.contains(path)) return ERR_DENIED;

  if (!faulty_delete(path)) return 0;  // fault: hook
  const FolderStatus status = folder_->remove(*name);
  if (status != FolderStatus::ok) return error_of(status);
  if (faults_.delete_keeps_name) listed_deleted_.emplace(*name);  // fault: hook
  return 0;
}

StoreAnswer Store::fs_list(const StoreRights& rights, u64 capacity) const {
  if (!rights.read_data) return {ERR_DENIED, {}};

  // Byte order; a host file shadowing a system name is listed once.
  std::set<std::string> names;
  constexpr std::string_view prefix = "/data/";
  // System files under /data are listed even when the folder lacks them, and the set merges a host
  // file of the same name.
  for (const auto& [path, contents] : system_files_)
    if (path.starts_with(prefix)) names.emplace(path.substr(prefix.size()));
  FolderList files = folder_->list();
  if (files.status != FolderStatus::ok) return {ERR_IO, {}};
  for (FolderEntry& entry : files.entries) names.insert(std::move(entry.name));
  faulty_list(names);  // fault: hook

  std::string listing;
  for (const std::string& name : names) {
    listing += name;
    listing += '\n';
  }
  // As with fs_read, the listing is whole or INVALID; an empty /data answers 0.
  if (listing.size() > capacity) return {ERR_INVALID, {}};
  return {listing.size(), std::move(listing)};
}

// ------------------------------------------------------------ faults

void Store::set_faults(const StoreFaults& faults) {
  faults_ = faults;
  unflushed_.clear();
  listed_deleted_.clear();
  if (!faults_.not_kept) return;
  // A store kept only in memory: what the last boot wrote is gone.
  for (const FolderEntry& entry : folder_->list().entries) folder_->remove(entry.name);
}

std::string Store::faulty_write(std::string_view path, std::string_view data, std::string_view name) {
  std::string whole(data);
  // The old contents are prepended only when the old file reads ok; a missing file is written as
  // given.
  if (faults_.overwrite_appends)
    if (FolderRead old = folder_->read(name, limits_.max_file_bytes); old.status == FolderStatus::ok)
      whole = old.bytes + whole;
  if (faults_.write_kept == 0) return whole;
  // With write_kept 512 and 1300 bytes, the disk gets the first 512 while unflushed_ keeps all
  // 1300 under the full path for later reads.
  std::string kept = whole.substr(0, std::min<u64>(whole.size(), faults_.write_kept));
  unflushed_[std::string(path)] = std::move(whole);
  return kept;
}

void Store::faulty_read(std::string_view path, std::string& contents) const {
  // A write cut by write_kept reads back whole from unflushed_, not from the folder.
  if (auto it = unflushed_.find(path); it != unflushed_.end()) contents = it->second;
  // A read_limit of 100 turns a 300-byte file into 100 bytes, answered as if complete.
  if (faults_.read_limit != 0 && contents.size() > faults_.read_limit) contents.resize(faults_.read_limit);
}

bool Store::faulty_delete(std::string_view path) {
  if (faults_.delete_noop) return false;
  if (auto it = unflushed_.find(path); it != unflushed_.end()) unflushed_.erase(it);
  return true;
}

void Store::faulty_list(std::set<std::string>& names) const {
  // A directory entry left behind by a delete that freed only the data.
  for (const std::string& name : listed_deleted_) names.insert(name);
  // Erasing begin() or prev(end()) drops the byte-order first or last name; each test checks for
  // emptiness again.
  if (faults_.list_omits_first && !names.empty()) names.erase(names.begin());
  if (faults_.list_omits_last && !names.empty()) names.erase(std::prev(names.end()));
}

u64 Store::faulty_write_count(u64 size) const {
  // The count of the last pass of a block-by-block copy, not the sum.
  if (!faults_.write_counts_last_block || size == 0) return size;
  // 1300 bytes answer 276 (1300 = 2·512 + 276); exactly 1024 answer 512, not 0.
  return (size - 1) % kStoreBlock + 1;
}

std::optional<fs::path> Store::image_for(std::string_view path) const {
  constexpr std::string_view prefix = "/bin/";
  if (!path.starts_with(prefix)) return std::nullopt;
  auto image = images_.find(std::string(path.substr(prefix.size())));
  if (image == images_.end()) return std::nullopt;
  return image->second;
}

bool Store::exists(std::string_view path) const {
  if (system_files_.contains(path) || image_for(path)) return true;
  std::optional<std::string_view> name = data_name(path);
  if (!name) return false;
  // A read limited to 0 bytes: with too_large also taken as present, the check needs none of the
  // file's bytes.
  const FolderStatus status = folder_->read(*name, 0).status;
  return status == FolderStatus::ok || status == FolderStatus::too_large;
}

}  // namespace sim
