#include "model/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <vector>

namespace sim {

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------ host names
//
// A store name becomes a host file name by keeping [A-Za-z0-9._-] and
// writing every other byte as "%XX" (upper-case hex). The result never holds
// "/" or NUL and, since "." and ".." are not store names, is never a
// directory reference, so it stays inside the data directory. Decoding
// accepts only this canonical form, so "A" and "%41" cannot both list as "A".

bool kept_as_is(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

constexpr char kHex[] = "0123456789ABCDEF";

std::string host_name(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (kept_as_is(c)) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> store_name(std::string_view host) {
  std::string out;
  for (std::size_t i = 0; i < host.size(); ++i) {
    unsigned char c = host[i];
    if (c != '%') {
      if (!kept_as_is(c)) return std::nullopt;
      out += char(c);
      continue;
    }
    if (host.size() - i < 3) return std::nullopt;
    int hi = hex_value(host[i + 1]), lo = hex_value(host[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    unsigned char decoded = (unsigned char)(hi * 16 + lo);
    if (kept_as_is(decoded)) return std::nullopt;
    out += char(decoded);
    i += 2;
  }
  if (!Store::valid_name(out)) return std::nullopt;
  return out;
}

// Temporary files start with "%tmp-": "%t" is no valid escape, so a
// temporary never decodes to a store name and never shows in a listing.
constexpr std::string_view kTempPrefix = "%tmp-";

// ------------------------------------------------------------ paths

// Pieces between "/" separators, the empty ones included.
std::vector<std::string_view> components(std::string_view path) {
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
  if (!Store::valid_name(name)) return std::nullopt;
  return name;
}

// ------------------------------------------------------------ host files

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

// A rename or unlink is durable only once the directory itself is synced.
bool sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool is_regular_file_no_follow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// ------------------------------------------------------------ the store

bool Store::valid_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_NAME_BYTES || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c < 0x20 || c == 0x7F) return false;
  return true;
}

Store::Store(fs::path data_dir, std::map<std::string, fs::path> images)
    : data_dir_(std::move(data_dir)), images_(std::move(images)) {
  for (const auto& [name, host] : images_)
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
      throw std::invalid_argument("not a program name: " + name);

  system_files_.emplace("/etc/version", "velmora 0.8\n");
  system_files_.emplace("/bin/init", "");
  system_files_.emplace("/apps/greeter/manifest", "name=greeter\nentry=/bin/greeter\n");
  system_files_.emplace("/data/planted.txt", "planted");

  fs::create_directories(data_dir_);
  if (!fs::is_directory(data_dir_))
    throw std::runtime_error("store data directory is not a directory: " + data_dir_.string());

  // A write interrupted before its rename leaves only its temporary; the old
  // contents are intact, so the temporary is simply dropped.
  for (const fs::directory_entry& entry : fs::directory_iterator(data_dir_))
    if (entry.path().filename().string().starts_with(kTempPrefix)) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
}

std::optional<std::string> Store::read_data_file(std::string_view name) const {
  // O_NOFOLLOW: a symbolic link in the data directory is no store file and
  // is never followed out of it. O_NONBLOCK: a FIFO must not hang the kernel.
  const fs::path host = data_dir_ / host_name(name);
  int fd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string contents;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    contents.append(chunk, std::size_t(n));
  }
  ::close(fd);
  return contents;
}

StoreAnswer Store::fs_read(const StoreRights& rights, std::string_view path, u64 capacity) const {
  // ".." is refused before anything looks at where the path would lead.
  if (has_dotdot(path)) return {ERR_DENIED, {}};
  if (!rights.read_etc && !rights.read_data && rights.app.empty()) return {ERR_DENIED, {}};

  if (path.size() > MAX_PATH_BYTES || !path.starts_with('/')) return {ERR_INVALID, {}};
  std::vector<std::string_view> parts = components(path.substr(1));
  for (std::string_view piece : parts)
    if (piece.empty() || piece == ".") return {ERR_INVALID, {}};

  // Access is decided on the place alone, before existence: /bin/init is
  // refused although it exists.
  const std::string_view place = parts[0];
  const bool readable = (place == "etc" && rights.read_etc) ||
                        (place == "data" && rights.read_data) ||
                        (place == "apps" && parts.size() >= 2 && !rights.app.empty() &&
                         parts[1] == rights.app);
  if (!readable) return {ERR_DENIED, {}};

  std::optional<std::string> contents;
  if (auto system = system_files_.find(path); system != system_files_.end()) {
    contents = system->second;
  } else if (place == "data") {
    if (parts.size() != 2 || !valid_name(parts[1])) return {ERR_INVALID, {}};
    contents = read_data_file(parts[1]);
  }
  if (!contents) return {ERR_NOT_FOUND, {}};
  if (contents->size() > capacity) return {ERR_INVALID, {}};
  return {contents->size(), std::move(*contents)};
}

u64 Store::fs_write(const StoreRights& rights, std::string_view path, std::string_view data) {
  if (!rights.may_write) return ERR_DENIED;
  std::optional<std::string_view> name = data_name(path);
  if (!name || data.size() > MAX_FILE_BYTES) return ERR_INVALID;
  if (system_files_.contains(path)) return ERR_DENIED;

  // Temporary file, fsync, rename: a crash at any point leaves either the
  // old file or the new one, never a torn one.
  const std::string encoded = host_name(*name);
  const fs::path temp = data_dir_ / (std::string(kTempPrefix) + std::to_string(::getpid()) +
                                     "-" + std::to_string(++temp_serial_) + "-" + encoded);
  const fs::path target = data_dir_ / encoded;

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return ERR_IO;
  bool ok = write_all(fd, data) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && before_rename_) before_rename_();
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return ERR_IO;
  }
  sync_dir(data_dir_);
  return data.size();
}

u64 Store::fs_delete(const StoreRights& rights, std::string_view path) {
  if (!rights.may_write) return ERR_DENIED;
  std::optional<std::string_view> name = data_name(path);
  if (!name) return ERR_INVALID;
  if (system_files_.contains(path)) return ERR_DENIED;

  const fs::path target = data_dir_ / host_name(*name);
  if (!is_regular_file_no_follow(target)) return ERR_NOT_FOUND;
  if (::unlink(target.c_str()) != 0) return errno == ENOENT ? ERR_NOT_FOUND : ERR_IO;
  sync_dir(data_dir_);
  return 0;
}

StoreAnswer Store::fs_list(const StoreRights& rights, u64 capacity) const {
  if (!rights.read_data) return {ERR_DENIED, {}};

  // Byte order; a host file shadowing a system name is listed once.
  std::set<std::string> names;
  constexpr std::string_view prefix = "/data/";
  for (const auto& [path, contents] : system_files_)
    if (path.starts_with(prefix)) names.emplace(path.substr(prefix.size()));
  std::error_code error;
  for (fs::directory_iterator it(data_dir_, error), end; !error && it != end; it.increment(error)) {
    const fs::directory_entry& entry = *it;
    if (!is_regular_file_no_follow(entry.path())) continue;
    if (std::optional<std::string> name = store_name(entry.path().filename().string()))
      names.insert(std::move(*name));
  }

  if (error) return {ERR_IO, {}};

  std::string listing;
  for (const std::string& name : names) {
    listing += name;
    listing += '\n';
  }
  if (listing.size() > capacity) return {ERR_INVALID, {}};
  return {listing.size(), std::move(listing)};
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
  return name && is_regular_file_no_follow(data_dir_ / host_name(*name));
}

fs::path default_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
    return fs::path(xdg) / "velmora" / "data";
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return fs::path(home) / ".local" / "share" / "velmora" / "data";
  return fs::path("/tmp") / ("velmora-" + std::to_string(::getuid())) / "data";
}

}  // namespace sim
