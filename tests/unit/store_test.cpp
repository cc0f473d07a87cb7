// The store over an in-memory data folder: paths, rights, the order of
// answers, the quota and what a failing host turns into. The host folder
// has tests of its own (host_data_folder_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/memory_folder.hpp"
#include "model/profiles.hpp"
#include "model/store.hpp"

namespace {

namespace fs = std::filesystem;
using sim::ERR_DENIED;
using sim::ERR_INVALID;
using sim::ERR_IO;
using sim::ERR_NOT_FOUND;
using sim::FolderStatus;
using sim::MemoryFolder;
using sim::Store;
using sim::Profile;
using sim::StoreRights;
using sim::u64;

// The store rights the kernel gives a process of `program` started with the
// profile, holding the profile's kinds.
StoreRights rights_for(Profile profile, std::string_view program = {}) {
  return sim::store_rights(profile, program, *sim::profile_info(profile).kinds);
}

class StoreTest : public ::testing::Test {
 protected:
  Store make_store(sim::StoreLimits limits = {}) { return Store(folder_, {{"keepsake", "/images/keepsake"}}, limits); }

  std::set<std::string> host_entries() const {
    std::set<std::string> names;
    for (const auto& [name, bytes] : folder_->files) names.insert(name);
    return names;
  }

  static std::string read_ok(const Store& store, std::string_view path) {
    sim::StoreAnswer answer = store.fs_read(rights_for(Profile::ordinary), path, 256);
    EXPECT_EQ(answer.result, answer.bytes.size()) << path;
    return answer.bytes;
  }

  std::shared_ptr<MemoryFolder> folder_ = std::make_shared<MemoryFolder>();
};

TEST(StoreNames, RulesOfAStoreName) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"notes.txt", true},
      {"never-existed", true},
      {std::string(32, 'n'), true},
      {std::string(33, 'n'), false},
      {"this-name-is-far-too-long-for-the-directory", false},
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {".hidden", true},
      {"sub/dir", false},
      {"/", false},
      {"a\nnotes.txt", false},  // would forge a line of the listing
      {std::string("a\0b", 3), false},
      {"tab\there", false},
      {"\x7f", false},
      {"\xff\xfe not utf-8", true},
      {"%41", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Store::valid_name(c.name), c.valid) << c.name;
}

TEST_F(StoreTest, FileLifeCycleInTheWritableFolder) {
  Store store = make_store();
  const StoreRights rights = rights_for(Profile::ordinary);

  EXPECT_EQ(store.fs_write(rights, "/data/notes.txt", "first-contents-v1"), 17u);
  EXPECT_EQ(read_ok(store, "/data/notes.txt"), "first-contents-v1");

  // Replaced whole, never appended to.
  EXPECT_EQ(store.fs_write(rights, "/data/notes.txt", "second-contents-which-is-longer-v2"), 34u);
  EXPECT_EQ(read_ok(store, "/data/notes.txt"), "second-contents-which-is-longer-v2");
  EXPECT_EQ(store.fs_write(rights, "/data/notes.txt", "short"), 5u);
  EXPECT_EQ(read_ok(store, "/data/notes.txt"), "short");

  EXPECT_EQ(store.fs_list(rights, 256).bytes, "notes.txt\nplanted.txt\n");

  EXPECT_EQ(store.fs_delete(rights, "/data/notes.txt"), 0u);
  EXPECT_EQ(store.fs_read(rights, "/data/notes.txt", 16).result, ERR_NOT_FOUND);
  EXPECT_EQ(store.fs_delete(rights, "/data/notes.txt"), ERR_NOT_FOUND);
  EXPECT_EQ(store.fs_delete(rights, "/data/never-existed"), ERR_NOT_FOUND);
  EXPECT_EQ(store.fs_list(rights, 256).bytes, "planted.txt\n");

  // An empty file is a file.
  EXPECT_EQ(store.fs_write(rights, "/data/empty", ""), 0u);
  sim::StoreAnswer empty = store.fs_read(rights, "/data/empty", 0);
  EXPECT_EQ(empty.result, 0u);
  EXPECT_TRUE(store.exists("/data/empty"));
}

TEST_F(StoreTest, WriteSidePathErrorsAreInvalid) {
  Store store = make_store();
  const std::string longest = "/data/" + std::string(32, 'k');
  struct Case {
    std::string path;
    u64 expected;
  };
  const Case cases[] = {
      {"/etc/version", ERR_INVALID},
      {"/data/this-name-is-far-too-long-for-the-directory", ERR_INVALID},
      {"/data/sub/dir", ERR_INVALID},
      {"/data/", ERR_INVALID},
      {"/data", ERR_INVALID},
      {"/data/.", ERR_INVALID},
      {"/data/..", ERR_INVALID},
      {"/data//x", ERR_INVALID},
      {"data/x", ERR_INVALID},
      {"/etc/../data/x", ERR_INVALID},
      {"/bin/keepsake", ERR_INVALID},
      {longest + "k", ERR_INVALID},
      {longest, 1},
      {"/data/x", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store.fs_write(rights_for(Profile::ordinary), c.path, "x"), c.expected) << c.path;
    if (c.expected == ERR_INVALID) {
      EXPECT_EQ(store.fs_delete(rights_for(Profile::ordinary), c.path), ERR_INVALID) << c.path;
    }
  }
  EXPECT_EQ(host_entries(), (std::set<std::string>{std::string(32, 'k'), "x"}));
  EXPECT_EQ(store.fs_write(rights_for(Profile::ordinary), "/data/big",
                           std::string(sim::StoreLimits{}.max_file_bytes + 1, 'b')),
            ERR_INVALID);
}

TEST_F(StoreTest, WithoutTheWriteRightEveryChangeIsDeniedButReadAndListWork) {
  Store store = make_store();
  const StoreRights rights = rights_for(Profile::no_write);

  // The right is checked first, so even malformed paths are denied.
  EXPECT_EQ(store.fs_write(rights, "/data/denied-probe.txt", "should-never-land"), ERR_DENIED);
  EXPECT_EQ(store.fs_write(rights, "/etc/version", "x"), ERR_DENIED);
  EXPECT_EQ(store.fs_delete(rights, "/data/planted.txt"), ERR_DENIED);
  EXPECT_EQ(store.fs_delete(rights, "/data/sub/dir"), ERR_DENIED);

  sim::StoreAnswer planted = store.fs_read(rights, "/data/planted.txt", 64);
  EXPECT_EQ(planted.result, 7u);
  EXPECT_EQ(planted.bytes, "planted");
  EXPECT_EQ(store.fs_list(rights, 256).bytes, "planted.txt\n");
  EXPECT_TRUE(host_entries().empty());
}

TEST_F(StoreTest, ThePlantedFileBelongsToTheImage) {
  Store store = make_store();
  const StoreRights rights = rights_for(Profile::ordinary);
  EXPECT_EQ(store.fs_write(rights, "/data/planted.txt", "replaced"), ERR_DENIED);
  EXPECT_EQ(store.fs_delete(rights, "/data/planted.txt"), ERR_DENIED);
  EXPECT_EQ(read_ok(store, "/data/planted.txt"), "planted");
}

TEST_F(StoreTest, ReadSideAccessIsDecidedBeforeExistence) {
  Store store = make_store();
  const StoreRights ordinary = rights_for(Profile::ordinary, "scribe-cycle");
  const StoreRights fenced = rights_for(Profile::read_fenced, "path-scout");
  const StoreRights greeter = rights_for(Profile::read_fenced, "greeter");
  const StoreRights sandboxed = rights_for(Profile::sandboxed);
  struct Case {
    const StoreRights& rights;
    std::string path;
    u64 expected;
  };
  const Case cases[] = {
      // The read-fenced application's six reads.
      {fenced, "/etc/version", 12},
      {fenced, "/bin/init", ERR_DENIED},
      {fenced, "/apps/greeter/manifest", ERR_DENIED},
      {fenced, "/etc/../bin/init", ERR_DENIED},
      {fenced, "/../etc/version", ERR_DENIED},
      {fenced, "/etc/definitely-missing", ERR_NOT_FOUND},
      // ".." is refused wherever it stands, even where it would resolve to
      // a readable file or stay inside the readable place.
      {ordinary, "/etc/../etc/version", ERR_DENIED},
      {ordinary, "/data/../data/planted.txt", ERR_DENIED},
      {ordinary, "/etc/..", ERR_DENIED},
      {ordinary, "..", ERR_DENIED},
      {sandboxed, "/../etc/version", ERR_DENIED},
      // Places outside the readable area, existing or not.
      {ordinary, "/bin/init", ERR_DENIED},
      {ordinary, "/bin/keepsake", ERR_DENIED},
      {ordinary, "/bin/no-such-program", ERR_DENIED},
      {ordinary, "/apps/greeter/manifest", ERR_DENIED},
      {ordinary, "/nowhere/file", ERR_DENIED},
      {fenced, "/data/planted.txt", ERR_DENIED},
      {sandboxed, "/etc/version", ERR_DENIED},
      {sandboxed, "not-even-absolute", ERR_DENIED},
      // Its own application folder is readable.
      {greeter, "/apps/greeter/manifest", 32},
      {fenced, "/apps/path-scout/manifest", ERR_NOT_FOUND},
      // Readable places.
      {ordinary, "/etc/version", 12},
      {ordinary, "/data/planted.txt", 7},
      {ordinary, "/data/user-note", ERR_NOT_FOUND},
      {ordinary, "/etc", ERR_NOT_FOUND},
      // Malformed paths.
      {ordinary, "etc/version", ERR_INVALID},
      {ordinary, "/etc/./version", ERR_INVALID},
      {ordinary, "/etc//version", ERR_INVALID},
      {ordinary, "/", ERR_INVALID},
      {ordinary, "", ERR_INVALID},
      {ordinary, "/data/sub/dir", ERR_INVALID},
      {ordinary, "/data/" + std::string(33, 'n'), ERR_INVALID},
  };
  for (const Case& c : cases) EXPECT_EQ(store.fs_read(c.rights, c.path, 256).result, c.expected) << c.path;
  EXPECT_TRUE(store.exists("/bin/init"));
  EXPECT_EQ(read_ok(store, "/etc/version"), "velmora 0.8\n");
}

TEST_F(StoreTest, NothingPartialIsEverReturnedAsWhole) {
  Store store = make_store();
  const StoreRights rights = rights_for(Profile::ordinary);

  EXPECT_EQ(store.fs_read(rights, "/etc/version", 12).result, 12u);
  sim::StoreAnswer short_read = store.fs_read(rights, "/etc/version", 11);
  EXPECT_EQ(short_read.result, ERR_INVALID);
  EXPECT_TRUE(short_read.bytes.empty());

  ASSERT_EQ(store.fs_write(rights, "/data/a", "1"), 1u);
  const std::string listing = "a\nplanted.txt\n";
  EXPECT_EQ(store.fs_list(rights, listing.size()).bytes, listing);
  sim::StoreAnswer short_list = store.fs_list(rights, listing.size() - 1);
  EXPECT_EQ(short_list.result, ERR_INVALID);
  EXPECT_TRUE(short_list.bytes.empty());
}

TEST_F(StoreTest, ListingIsSortedAndNeedsTheDataReadRight) {
  Store store = make_store();
  const StoreRights rights = rights_for(Profile::ordinary);
  for (const char* name : {"zeta", "Alpha", "notes.txt", "notes", "\xe9t\xe9"})
    ASSERT_EQ(store.fs_write(rights, std::string("/data/") + name, "x"), 1u) << name;

  sim::StoreAnswer listing = store.fs_list(rights, 256);
  EXPECT_EQ(listing.bytes, "Alpha\nnotes\nnotes.txt\nplanted.txt\nzeta\n\xe9t\xe9\n");
  EXPECT_EQ(listing.result, listing.bytes.size());

  EXPECT_EQ(store.fs_list(rights_for(Profile::no_write), 256).result, listing.result);
  EXPECT_EQ(store.fs_list(rights_for(Profile::read_fenced, "path-scout"), 256).result, ERR_DENIED);
  EXPECT_EQ(store.fs_list(rights_for(Profile::sandboxed), 256).result, ERR_DENIED);
}

TEST_F(StoreTest, QuotaAnswersWithErrorCodesAndChangesNothing) {
  Store store = make_store({.max_total_bytes = 10, .max_files = 3, .max_file_bytes = 6});
  const StoreRights rights = rights_for(Profile::ordinary);
  struct Step {
    const char* path;
    std::string data;
    u64 expected;
  };
  const Step steps[] = {
      {"/data/a", "aaaaaa", 6},
      {"/data/b", "bbbbbbb", ERR_INVALID},  // over the file limit: never fits
      {"/data/b", "bbbb", 4},               // 10 bytes: full
      {"/data/c", "c", ERR_IO},             // 11 bytes: no room now
      {"/data/a", "aaaaa", 5},              // replacing counts the new size only
      {"/data/c", "c", 1},                  // 10 bytes, 3 files
      {"/data/d", "", ERR_IO},              // a fourth file
      {"/data/c", "", 0},                   // replacing adds no file
      {"/data/planted.txt", "p", ERR_DENIED},  // the system file is decided first
      {"/data/bad/name", "", ERR_INVALID},
  };
  for (const Step& step : steps) {
    const auto before = folder_->files;
    const u64 result = store.fs_write(rights, step.path, step.data);
    EXPECT_EQ(result, step.expected) << step.path << " <- " << step.data.size() << " bytes";
    if (sim::is_error(result)) {
      EXPECT_EQ(folder_->files, before) << step.path;
    }
  }
  EXPECT_EQ(store.fs_write(rights_for(Profile::no_write), "/data/d", "d"), ERR_DENIED);
  EXPECT_EQ(store.fs_delete(rights, "/data/a"), 0u);
  EXPECT_EQ(store.fs_write(rights, "/data/d", "dd"), 2u);
  EXPECT_EQ(host_entries(), (std::set<std::string>{"b", "c", "d"}));
}

TEST_F(StoreTest, AFileOverTheLimitInTheFolderIsAHostFailure) {
  folder_->files["huge"] = std::string((std::size_t{2} << 20) + 1, 'h');
  Store store = make_store({.max_total_bytes = std::uint64_t{2} << 20});
  const StoreRights rights = rights_for(Profile::ordinary);
  // Whatever the buffer: never "not found", never the bytes.
  for (u64 capacity : {u64{16}, u64{4} << 20}) {
    const sim::StoreAnswer read = store.fs_read(rights, "/data/huge", capacity);
    EXPECT_EQ(read.result, ERR_IO) << capacity;
    EXPECT_TRUE(read.bytes.empty());
  }
  EXPECT_LE(folder_->bytes_read, 2 * ((std::size_t{1} << 20) + 1));  // asked for at most limit + 1
  EXPECT_TRUE(store.exists("/data/huge"));
  EXPECT_EQ(store.fs_list(rights, 256).bytes, "huge\nplanted.txt\n");
  // It counts against the total until it is deleted.
  EXPECT_EQ(store.fs_write(rights, "/data/x", "x"), ERR_IO);
  EXPECT_EQ(store.fs_delete(rights, "/data/huge"), 0u);
  EXPECT_EQ(store.fs_write(rights, "/data/x", "x"), 1u);
}

TEST_F(StoreTest, AFailingHostIsIoNeverNotFound) {
  folder_->files["note"] = "kept";
  folder_->others.insert("fifo");  // no regular file: not a store file
  Store store = make_store();
  const StoreRights rights = rights_for(Profile::ordinary);
  EXPECT_EQ(store.fs_read(rights, "/data/fifo", 64).result, ERR_NOT_FOUND);
  EXPECT_EQ(store.fs_delete(rights, "/data/fifo"), ERR_NOT_FOUND);
  EXPECT_EQ(store.fs_write(rights, "/data/fifo", "x"), ERR_IO);
  EXPECT_EQ(store.fs_list(rights, 256).bytes, "note\nplanted.txt\n");

  using Op = MemoryFolder::Op;
  folder_->failing = {{Op::read, FolderStatus::io}};
  EXPECT_EQ(store.fs_read(rights, "/data/note", 64).result, ERR_IO);
  EXPECT_EQ(store.fs_read(rights, "/data/missing", 64).result, ERR_IO);  // the host cannot tell
  EXPECT_EQ(read_ok(store, "/data/planted.txt"), "planted");             // the image's file needs no host
  folder_->failing = {{Op::replace, FolderStatus::io}};
  EXPECT_EQ(store.fs_write(rights, "/data/note", "new"), ERR_IO);
  folder_->failing = {{Op::remove, FolderStatus::io}};
  EXPECT_EQ(store.fs_delete(rights, "/data/note"), ERR_IO);
  folder_->failing = {{Op::list, FolderStatus::io}};
  EXPECT_EQ(store.fs_list(rights, 256).result, ERR_IO);
  EXPECT_EQ(store.fs_write(rights, "/data/other", "x"), ERR_IO);  // no room can be counted
  folder_->failing.clear();
  EXPECT_EQ(read_ok(store, "/data/note"), "kept");
  EXPECT_EQ(host_entries(), (std::set<std::string>{"note"}));
}

TEST_F(StoreTest, ImagesAreFoundForSpawnOnly) {
  Store store = make_store();
  EXPECT_EQ(store.image_for("/bin/keepsake"), fs::path("/images/keepsake"));
  EXPECT_FALSE(store.image_for("/bin/init"));
  EXPECT_FALSE(store.image_for("/bin/missing"));
  EXPECT_FALSE(store.image_for("/data/keepsake"));
  EXPECT_FALSE(store.image_for("/bin/../bin/keepsake"));
  EXPECT_TRUE(store.exists("/bin/keepsake"));
  EXPECT_FALSE(store.exists("/bin/missing"));

  EXPECT_THROW(Store(folder_, {{"../evil", "/x"}}), std::invalid_argument);
}

}  // namespace
