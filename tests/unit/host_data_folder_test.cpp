// The data folder in a host directory: names stay inside it, stray and
// hostile host entries are no store files and are never read, a host out
// of descriptors answers io (never "not found"), writes survive a crash at
// the worst moment, and the folder's lock keeps it to one instance.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/host_data_folder.hpp"
#include "model/profiles.hpp"
#include "model/store.hpp"

namespace {

namespace fs = std::filesystem;
using sim::ERR_INVALID;
using sim::ERR_IO;
using sim::ERR_NOT_FOUND;
using sim::Store;
using sim::Profile;
using sim::StoreRights;
using sim::u64;
using sim::host::HostDataFolder;

// The store rights the kernel gives a process of `program` started with the
// profile, holding the profile's kinds.
StoreRights rights_for(Profile profile, std::string_view program = {}) {
  return sim::store_rights(profile, program, *sim::profile_info(profile).kinds);
}

// Each test gets a fresh root; the data directory sits one level below it,
// so anything that escaped the data directory shows up in root.
class HostFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmora-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    data_ = root_ / "data";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::shared_ptr<HostDataFolder> open_folder() { return std::make_shared<HostDataFolder>(data_); }
  Store make_store(std::shared_ptr<HostDataFolder> folder = nullptr) {
    return Store(folder ? folder : open_folder(), {{"keepsake", "/images/keepsake"}});
  }

  std::set<std::string> host_entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_)) names.insert(entry.path().filename());
    return names;
  }

  static std::string read_ok(const Store& store, std::string_view path) {
    sim::StoreAnswer answer = store.fs_read(rights_for(Profile::ordinary), path, 256);
    EXPECT_EQ(answer.result, answer.bytes.size()) << path;
    return answer.bytes;
  }

  fs::path root_;
  fs::path data_;
};

// Runs body in a child process and hands back what it wrote to the pipe.
std::string in_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string out;
    try {
      out = body();
    } catch (const std::exception& error) {
      out = std::string("threw: ") + error.what();
    }
    (void)!::write(pipe_fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char chunk[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, std::size_t(n));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return out;
}

TEST_F(HostFolderTest, HostileNamesStayInsideTheDataDirectory) {
  Store store = make_store();
  const StoreRights rights = rights_for(Profile::ordinary);
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"../escaped", false},
      {"../../../../../../tmp/escaped", false},
      {std::string("evil\0/../x", 10), false},
      {"a\nb", false},
      {std::string(4096, 'L'), false},
      {"%2F..%2Fescaped", true},  // literal percent signs, not an escape
      {"%", true},
      {"%lock", true},  // not the folder's lock file
      {"%tmp-1-1-x", true},
      {"A", true},
      {"%41", true},  // distinct from "A"
      {"\xff\xfe\xfd", true},
      {"\xc0\xaf..\xc0\xaf", true},  // overlong "/" in broken UTF-8
      {"-rf", true},
      {"...", true},
      {" spaced name ", true},
  };
  for (const Case& c : cases) {
    const std::string path = "/data/" + c.name;
    const std::string data = "[" + c.name + "]";
    EXPECT_EQ(store.fs_write(rights, path, data), c.accepted ? data.size() : ERR_INVALID) << c.name;
    if (c.accepted) {
      EXPECT_EQ(read_ok(store, path), data) << c.name;
    }
  }

  // Everything landed as plain files directly in the data directory.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(root_), fs::directory_iterator()),
            std::vector<fs::path>{data_});
  for (const auto& entry : fs::directory_iterator(data_))
    EXPECT_TRUE(entry.is_regular_file() && !entry.is_symlink()) << entry.path();

  // And each accepted name lists as exactly its own bytes.
  std::string expected_listing;
  std::set<std::string> names{"planted.txt"};
  for (const Case& c : cases)
    if (c.accepted) names.insert(c.name);
  for (const std::string& name : names) expected_listing += name + "\n";
  EXPECT_EQ(store.fs_list(rights, 4096).bytes, expected_listing);
}

TEST_F(HostFolderTest, StrayAndHostileHostEntriesAreNeverRead) {
  fs::create_directories(data_);
  fs::create_directory(data_ / "a-directory");
  std::ofstream(root_ / "secret") << "outside";
  fs::create_symlink(root_ / "secret", data_ / "link");
  ASSERT_EQ(::mkfifo((data_ / "fifo").c_str(), 0644), 0);
  std::ofstream(data_ / "%41") << "non-canonical";        // "A" is stored as "A"
  std::ofstream(data_ / "bad%zz") << "undecodable";
  std::ofstream(data_ / "planted.txt") << "overridden?";  // the image's file wins
  std::ofstream(data_ / ("x" + std::string(40, 'y'))) << "too long for a store name";
  // 64 GiB, sparse: read whole it would stall the kernel and exhaust memory.
  std::ofstream{data_ / "huge"};
  fs::resize_file(data_ / "huge", std::uintmax_t{64} << 30);
  std::ofstream(data_ / "locked") << "no permission";
  fs::permissions(data_ / "locked", fs::perms::none);

  Store store = make_store();
  const StoreRights rights = rights_for(Profile::ordinary);
  EXPECT_EQ(store.fs_list(rights, 256).bytes, "huge\nlocked\nplanted.txt\n");
  struct Case {
    const char* path;
    u64 expected;
  };
  const Case cases[] = {
      {"/data/link", ERR_NOT_FOUND},
      {"/data/a-directory", ERR_NOT_FOUND},
      {"/data/fifo", ERR_NOT_FOUND},
      {"/data/A", ERR_NOT_FOUND},
      {"/data/huge", ERR_IO},
      {"/data/planted.txt", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(store.fs_read(rights, c.path, 256).result, c.expected) << c.path;
  if (::geteuid() != 0) {
    EXPECT_EQ(store.fs_read(rights, "/data/locked", 256).result, ERR_IO);  // there, but unreadable
  }
  EXPECT_EQ(store.fs_delete(rights, "/data/a-directory"), ERR_NOT_FOUND);
  EXPECT_EQ(store.fs_delete(rights, "/data/fifo"), ERR_NOT_FOUND);
  EXPECT_EQ(store.fs_delete(rights, "/data/link"), ERR_NOT_FOUND);
  EXPECT_TRUE(fs::exists(root_ / "secret"));
  // The huge file fills the quota until it is deleted.
  EXPECT_EQ(store.fs_write(rights, "/data/new", "x"), ERR_IO);
  EXPECT_EQ(store.fs_delete(rights, "/data/huge"), 0u);
  EXPECT_EQ(store.fs_write(rights, "/data/new", "x"), 1u);
}

// With every descriptor in use, reading a file that is there must not
// answer "not found": keepsake would take that for a first run.
TEST_F(HostFolderTest, OutOfDescriptorsIsIoNeverNotFound) {
  const std::string results = in_child([&] {
    Store store = make_store();
    const StoreRights rights = rights_for(Profile::ordinary);
    if (store.fs_write(rights, "/data/user-note", "kept") != 4) return std::string("no set-up");
    const rlimit few{32, 32};
    ::setrlimit(RLIMIT_NOFILE, &few);
    while (::dup(0) >= 0) {
    }
    std::string out;
    for (u64 result : {store.fs_read(rights, "/data/user-note", 64).result,
                       store.fs_read(rights, "/data/missing", 64).result,
                       store.fs_write(rights, "/data/user-note", "new"), store.fs_list(rights, 256).result})
      out += (result == ERR_IO ? "io " : result == ERR_NOT_FOUND ? "not-found " : std::to_string(result) + " ");
    return out;
  });
  // A missing file needs no descriptor to be known missing.
  EXPECT_EQ(results, "io not-found io io ");
  EXPECT_EQ(read_ok(make_store(), "/data/user-note"), "kept");
}

TEST_F(HostFolderTest, FilesSurviveANewFolderOnTheSameDirectory) {
  data_ = root_ / "not" / "yet" / "there";
  {
    Store first = make_store();
    EXPECT_EQ(first.fs_read(rights_for(Profile::ordinary), "/data/user-note", 128).result, ERR_NOT_FOUND);
    EXPECT_EQ(first.fs_write(rights_for(Profile::ordinary), "/data/user-note", "VELMORA-OS V0.8 ring3 persistent write"),
              38u);
  }
  Store second = make_store();
  EXPECT_EQ(read_ok(second, "/data/user-note"), "VELMORA-OS V0.8 ring3 persistent write");
  EXPECT_EQ(second.fs_list(rights_for(Profile::ordinary), 256).bytes, "planted.txt\nuser-note\n");
}

TEST_F(HostFolderTest, ACrashBeforeTheRenameLeavesTheOldFile) {
  auto folder = open_folder();
  Store store = make_store(folder);
  const StoreRights rights = rights_for(Profile::ordinary);
  ASSERT_EQ(store.fs_write(rights, "/data/notes.txt", "old contents"), 12u);

  // The child dies where a crash hurts most: new bytes complete and synced
  // in the temporary, the rename not yet done.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    folder->set_before_rename([] { ::_exit(42); });
    store.fs_write(rights, "/data/notes.txt", "new contents that never land");
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 42);

  EXPECT_EQ(host_entries().size(), 3u) << "the lock, the file and the temporary";
  EXPECT_EQ(read_ok(store, "/data/notes.txt"), "old contents");
  EXPECT_EQ(store.fs_list(rights, 256).bytes, "notes.txt\nplanted.txt\n");

  // The next start drops the leftover of the process that is gone.
  Store restarted = make_store();
  EXPECT_EQ(host_entries(), (std::set<std::string>{"%lock", "notes.txt"}));
  EXPECT_EQ(read_ok(restarted, "/data/notes.txt"), "old contents");
}

TEST_F(HostFolderTest, StartUpRemovesOnlyStaleTemporaries) {
  fs::create_directories(data_);
  // A pid that is surely gone: a child already reaped.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string of_gone = "%tmp-" + std::to_string(gone) + "-1-note";
  const std::string of_self = "%tmp-" + std::to_string(::getpid()) + "-7-note";
  const std::string of_live = "%tmp-1-3-note";  // init is alive
  const std::string unnamed = "%tmp-note";
  for (const std::string& name : {of_gone, of_self, of_live, unnamed}) std::ofstream(data_ / name) << "x";

  Store store = make_store();
  EXPECT_EQ(host_entries(), (std::set<std::string>{"%lock", of_live, unnamed}));
  EXPECT_EQ(store.fs_list(rights_for(Profile::ordinary), 256).bytes, "planted.txt\n");
}

TEST_F(HostFolderTest, AFailedRenameLeavesNoTemporary) {
  Store store = make_store();
  // A directory squatting on the name makes the rename fail.
  fs::create_directory(data_ / "blocked");
  EXPECT_EQ(store.fs_write(rights_for(Profile::ordinary), "/data/blocked", "data"), ERR_IO);
  EXPECT_EQ(host_entries(), (std::set<std::string>{"%lock", "blocked"}));
}

// The lock belongs to a process, so the second instance is a child.
TEST_F(HostFolderTest, OneInstancePerFolderTheSecondRefusesOrWaits) {
  auto held = open_folder();
  EXPECT_EQ(in_child([&] {
              HostDataFolder second(data_);
              return std::string("locked it");
            }),
            "threw: data folder " + data_.string() + " is in use by another velmora-sim");

  // Waiting: the child gets the folder only once this process lets go.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t waiter = ::fork();
  if (waiter == 0) {
    HostDataFolder second(data_, HostDataFolder::WhenInUse::wait);
    (void)!::write(pipe_fds[1], "got", 3);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(::waitpid(waiter, nullptr, WNOHANG), 0) << "the waiter did not wait";
  held.reset();
  char got[4] = {};
  EXPECT_EQ(::read(pipe_fds[0], got, 3), 3);
  EXPECT_STREQ(got, "got");
  ::close(pipe_fds[0]);
  ::waitpid(waiter, nullptr, 0);
}

TEST(HostFolderDefaults, DataDirectoryFollowsTheUsersDataHome) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::string restore = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", "/srv/someone/share", 1);
  EXPECT_EQ(sim::host::default_data_dir(), fs::path("/srv/someone/share/velmora/data"));
  if (saved)
    ::setenv("XDG_DATA_HOME", restore.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
