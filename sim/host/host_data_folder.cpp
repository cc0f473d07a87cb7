#include "host/host_data_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "model/store.hpp"

namespace sim::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockName = "%lock";
constexpr std::string_view kTempPrefix = "%tmp-";

bool kept_as_is(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::runtime_error host_failure(const std::string& what, const fs::path& dir) {
  return std::runtime_error(what + " " + dir.string() + ": " + std::strerror(errno));
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

// The pid a temporary's name carries, or 0 when it carries none.
pid_t temp_owner(std::string_view name) {
  name.remove_prefix(kTempPrefix.size());
  pid_t pid = 0;
  std::size_t digits = 0;
  for (; digits < name.size() && name[digits] >= '0' && name[digits] <= '9' && digits < 9; ++digits)
    pid = pid * 10 + (name[digits] - '0');
  return digits > 0 && digits < name.size() && name[digits] == '-' ? pid : 0;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::string host_name(std::string_view name) {
  constexpr char kHex[] = "0123456789ABCDEF";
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

HostDataFolder::HostDataFolder(fs::path dir, WhenInUse when_in_use) : dir_(std::move(dir)) {
  std::error_code error;
  fs::create_directories(dir_, error);
  dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) throw host_failure("cannot open the data folder", dir_);
  try {
    lock(when_in_use);
    remove_stale_temporaries();
  } catch (...) {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    ::close(dir_fd_);
    throw;
  }
}

HostDataFolder::~HostDataFolder() {
  ::close(lock_fd_);
  ::close(dir_fd_);
}

// A POSIX record lock on the whole lock file, not flock: a record lock
// belongs to the process and is not inherited by fork, so neither the
// runner's watchdog nor a program between its fork and exec holds it on, and
// the host releases it the moment velmora-sim ends, however it ends. (The
// process must never open and close the lock file a second time, which
// would release it; nothing else here opens it.) The lock file stays:
// unlinking it would let a third instance lock a new file while the second
// still holds the old one.
void HostDataFolder::lock(WhenInUse when_in_use) {
  const std::string name(kLockName);
  lock_fd_ = ::openat(dir_fd_, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) throw host_failure("cannot open the lock file of the data folder", dir_);
  struct stat st;
  if (::fstat(lock_fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    throw host_failure("the lock file is no regular file in the data folder", dir_);
  }
  struct flock whole{};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(lock_fd_, F_SETLK, &whole) == 0) return;
  if (errno != EACCES && errno != EAGAIN) throw host_failure("cannot lock the data folder", dir_);
  if (when_in_use == WhenInUse::refuse)
    throw DataFolderInUse("data folder " + dir_.string() + " is in use by another velmora-sim");
  while (::fcntl(lock_fd_, F_SETLKW, &whole) != 0)
    if (errno != EINTR) throw host_failure("cannot lock the data folder", dir_);
}

// A write interrupted before its rename leaves only its temporary; the old
// contents are intact, so the temporary is simply dropped. With the lock
// held no other velmora-sim writes here, so a temporary is stale unless it
// names a live process other than this one (a velmora-sim that does not
// lock, or a pid reused since): that one is left alone, unlisted and
// harmless.
void HostDataFolder::remove_stale_temporaries() {
  const int fd = ::openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw host_failure("cannot list the data folder", dir_);
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    throw host_failure("cannot list the data folder", dir_);
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(kTempPrefix)) continue;
    const pid_t owner = temp_owner(name);
    if (owner == 0 || (owner != ::getpid() && alive(owner))) continue;
    ::unlinkat(dir_fd_, entry->d_name, 0);
  }
  ::closedir(listing);
}

FolderRead HostDataFolder::read(std::string_view name, std::size_t limit) const {
  const std::string host = host_name(name);
  // Looked at before it is opened: a FIFO or device is never opened.
  struct stat st;
  if (::fstatat(dir_fd_, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return {errno == ENOENT ? FolderStatus::not_found : FolderStatus::io, {}};
  if (!S_ISREG(st.st_mode)) return {FolderStatus::not_found, {}};
  if (std::uint64_t(st.st_size) > limit) return {FolderStatus::too_large, {}};

  // O_NOFOLLOW and O_NONBLOCK again: the entry may be swapped after the look.
  const int fd = ::openat(dir_fd_, host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return {FolderStatus::not_found, {}};
    return {FolderStatus::io, {}};
  }
  FolderRead file;
  if (::fstat(fd, &st) != 0) {
    file.status = FolderStatus::io;
  } else if (!S_ISREG(st.st_mode)) {
    file.status = FolderStatus::not_found;
  } else if (std::uint64_t(st.st_size) > limit) {
    file.status = FolderStatus::too_large;
  } else {
    // The file may grow while it is read: never more than limit + 1 bytes.
    file.bytes.resize(std::min<std::size_t>(std::size_t(st.st_size), limit) + 1);
    std::size_t got = 0;
    while (got < file.bytes.size()) {
      const ssize_t n = ::read(fd, file.bytes.data() + got, file.bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        file.status = FolderStatus::io;
        break;
      }
      if (n == 0) break;
      got += std::size_t(n);
      if (got == file.bytes.size() && got <= limit) file.bytes.resize(std::min(limit + 1, 2 * got));
    }
    if (file.status == FolderStatus::ok && got > limit) file.status = FolderStatus::too_large;
    file.bytes.resize(got);
  }
  ::close(fd);
  if (file.status != FolderStatus::ok) file.bytes.clear();
  return file;
}

FolderStatus HostDataFolder::replace(std::string_view name, std::string_view bytes) {
  // Temporary file, fsync, rename: a crash at any point leaves either the
  // old file or the new one, never a torn one.
  const std::string target = host_name(name);
  const std::string temp = std::string(kTempPrefix) + std::to_string(::getpid()) + "-" +
                           std::to_string(++temp_serial_) + "-" + target;
  const int fd = ::openat(dir_fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return FolderStatus::io;
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && before_rename_) before_rename_();
  ok = ok && ::renameat(dir_fd_, temp.c_str(), dir_fd_, target.c_str()) == 0;
  if (!ok) {
    ::unlinkat(dir_fd_, temp.c_str(), 0);
    return FolderStatus::io;
  }
  // A rename is durable only once the directory itself is synced.
  return ::fsync(dir_fd_) == 0 ? FolderStatus::ok : FolderStatus::io;
}

FolderStatus HostDataFolder::remove(std::string_view name) {
  const std::string host = host_name(name);
  struct stat st;
  if (::fstatat(dir_fd_, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? FolderStatus::not_found : FolderStatus::io;
  if (!S_ISREG(st.st_mode)) return FolderStatus::not_found;
  if (::unlinkat(dir_fd_, host.c_str(), 0) != 0)
    return errno == ENOENT ? FolderStatus::not_found : FolderStatus::io;
  return ::fsync(dir_fd_) == 0 ? FolderStatus::ok : FolderStatus::io;
}

FolderList HostDataFolder::list() const {
  const int fd = ::openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {FolderStatus::io, {}};
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return {FolderStatus::io, {}};
  }
  FolderList files;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) files = {FolderStatus::io, {}};
      break;
    }
    std::optional<std::string> name = store_name(entry->d_name);
    if (!name) continue;
    struct stat st;
    if (::fstatat(dir_fd_, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      files = {FolderStatus::io, {}};
      break;
    }
    if (S_ISREG(st.st_mode)) files.entries.push_back({std::move(*name), std::uint64_t(st.st_size)});
  }
  ::closedir(listing);
  return files;
}

fs::path default_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
    return fs::path(xdg) / "velmora" / "data";
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return fs::path(home) / ".local" / "share" / "velmora" / "data";
  return fs::path("/tmp") / ("velmora-" + std::to_string(::getuid())) / "data";
}

}  // namespace sim::host
