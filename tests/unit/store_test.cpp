/*
 * Exercises the file store directly, without the kernel. Each test gets a fresh temporary root
 * with the data directory one level below it, builds a Store there with one image for keepsake,
 * and calls fs_write, fs_read, fs_list and fs_delete with the store rights a profile yields. The
 * checks cover which names and paths are accepted, that rights are decided before paths and
 * existence, that short buffers return nothing, and that host entries other than plain,
 * canonically named files stay invisible. They also show that a write lands whole or not at all
 * across a crash and a restart.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "model/profiles.hpp"
#include "model/store.hpp"

namespace {

namespace fs = std::filesystem;
using sim::ERR_DENIED;
using sim::ERR_INVALID;
using sim::ERR_IO;
using sim::ERR_NOT_FOUND;
using sim::Store;
using sim::Profile;
using sim::StoreRights;
using sim::u64;

// The store rights the kernel gives a process of `program` started with the
// profile, holding the profile's kinds.
StoreRights rights_for(Profile profile, std::string_view program = {}) {
  // The profile's kinds must be set, since the optional is dereferenced without a check.
  return sim::store_rights(profile, program, *sim::profile_info(profile).kinds);
}

// Each test gets a fresh root; the store's data directory sits one level
// below it, so anything that escaped the data directory shows up in root.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so pattern holds the created directory's name
    // afterwards.
    char pattern[] = "/tmp/velmora-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    data_ = root_ / "data";
  }
  // remove_all clears the whole root, including anything that escaped the data directory.
  void TearDown() override { fs::remove_all(root_); }

  // Only keepsake has an image, so /bin/keepsake can be spawned while /bin/init exists only as a
  // file.
  Store make_store() { return Store(data_, {{"keepsake", "/images/keepsake"}}); }

  // Lists the host file names in the data directory, so a test can see what writes left behind,
  // temporaries included.
  std::set<std::string> host_entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_)) names.insert(entry.path().filename());
    return names;
  }

  // Reads with the ordinary profile and a 256-byte limit and expects a whole read, whose result is
  // the byte count.
  static std::string read_ok(const Store& store, std::string_view path) {
    sim::StoreAnswer answer = store.fs_read(rights_for(Profile::ordinary), path, 256);
    EXPECT_EQ(answer.result, answer.bytes.size()) << path;
    return answer.bytes;
  }

  fs::path root_;
  fs::path data_;
};

// A store name is 1 to 32 bytes, not "." or "..", with no slash and none of the control bytes
// tried here; other bytes, invalid UTF-8 and percent signs included, are allowed.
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

// A write replaces the whole file and returns its length; 17 is the length of "first-contents-v1".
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

  // planted.txt lists beside the written file although it was never written.
  EXPECT_EQ(store.fs_list(rights, 256).bytes, "notes.txt\nplanted.txt\n");

  EXPECT_EQ(store.fs_delete(rights, "/data/notes.txt"), 0u);
  EXPECT_EQ(store.fs_read(rights, "/data/notes.txt", 16).result, ERR_NOT_FOUND);
  // A second delete gives ERR_NOT_FOUND, the same as a name never written.
  EXPECT_EQ(store.fs_delete(rights, "/data/notes.txt"), ERR_NOT_FOUND);
  EXPECT_EQ(store.fs_delete(rights, "/data/never-existed"), ERR_NOT_FOUND);
  EXPECT_EQ(store.fs_list(rights, 256).bytes, "planted.txt\n");

  // An empty file is a file.
  EXPECT_EQ(store.fs_write(rights, "/data/empty", ""), 0u);
  // A zero-byte limit is enough for a zero-byte file, since a read must have room for the whole
  // file.
  sim::StoreAnswer empty = store.fs_read(rights, "/data/empty", 0);
  EXPECT_EQ(empty.result, 0u);
  EXPECT_TRUE(store.exists("/data/empty"));
}

// On the write side every malformed path, and every path outside /data, is ERR_INVALID rather than
// denied; a 32-byte name is accepted, one byte more is not.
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
    // Delete refuses the same paths with the same code.
    if (c.expected == ERR_INVALID) {
      EXPECT_EQ(store.fs_delete(rights_for(Profile::ordinary), c.path), ERR_INVALID) << c.path;
    }
  }
  // Only the two accepted writes reached the host directory, under their plain names.
  EXPECT_EQ(host_entries(), (std::set<std::string>{std::string(32, 'k'), "x"}));
  // One byte over MAX_FILE_BYTES is refused.
  EXPECT_EQ(store.fs_write(rights_for(Profile::ordinary), "/data/big",
                           std::string(Store::MAX_FILE_BYTES + 1, 'b')),
            ERR_INVALID);
}

// Without the write right, writes and deletes are ERR_DENIED while reads and listing still work.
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
  // The denied write left no file in the data directory, not even a temporary.
  EXPECT_TRUE(host_entries().empty());
}

// planted.txt belongs to the image, so an ordinary writer can neither replace nor delete it.
TEST_F(StoreTest, ThePlantedFileBelongsToTheImage) {
  Store store = make_store();
  const StoreRights rights = rights_for(Profile::ordinary);
  EXPECT_EQ(store.fs_write(rights, "/data/planted.txt", "replaced"), ERR_DENIED);
  EXPECT_EQ(store.fs_delete(rights, "/data/planted.txt"), ERR_DENIED);
  EXPECT_EQ(read_ok(store, "/data/planted.txt"), "planted");
}

// Rights are decided before existence is looked up, so a place a caller may not read gives
// ERR_DENIED whether or not the file is there; malformed paths in a readable place are
// ERR_INVALID.
TEST_F(StoreTest, ReadSideAccessIsDecidedBeforeExistence) {
  Store store = make_store();
  const StoreRights ordinary = rights_for(Profile::ordinary, "scribe-cycle");
  const StoreRights fenced = rights_for(Profile::read_fenced, "path-scout");
  // greeter is read-fenced yet reads its own /apps/greeter folder; path-scout's own folder is
  // readable but holds no manifest.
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
  // Each read allows 256 bytes, so every result that is not an error is the whole file's size.
  for (const Case& c : cases) EXPECT_EQ(store.fs_read(c.rights, c.path, 256).result, c.expected) << c.path;
  // /bin/init exists even though no rights used here may read it.
  EXPECT_TRUE(store.exists("/bin/init"));
  EXPECT_EQ(read_ok(store, "/etc/version"), "velmora 0.8\n");
}

// A read or listing whose buffer is one byte short fails with ERR_INVALID and returns no bytes
// rather than a truncated prefix.
TEST_F(StoreTest, NothingPartialIsEverReturnedAsWhole) {
  Store store = make_store();
  const StoreRights rights = rights_for(Profile::ordinary);

  // /etc/version is 12 bytes, so a 12-byte limit is exactly enough.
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

// The listing sorts by byte value: uppercase before lowercase, "notes" before "notes.txt", and
// bytes above 0x7f last.
TEST_F(StoreTest, ListingIsSortedAndNeedsTheDataReadRight) {
  Store store = make_store();
  const StoreRights rights = rights_for(Profile::ordinary);
  for (const char* name : {"zeta", "Alpha", "notes.txt", "notes", "\xe9t\xe9"})
    ASSERT_EQ(store.fs_write(rights, std::string("/data/") + name, "x"), 1u) << name;

  sim::StoreAnswer listing = store.fs_list(rights, 256);
  EXPECT_EQ(listing.bytes, "Alpha\nnotes\nnotes.txt\nplanted.txt\nzeta\n\xe9t\xe9\n");
  EXPECT_EQ(listing.result, listing.bytes.size());

  // no_write still lists, while read_fenced and sandboxed lack the right to read the data folder.
  EXPECT_EQ(store.fs_list(rights_for(Profile::no_write), 256).result, listing.result);
  EXPECT_EQ(store.fs_list(rights_for(Profile::read_fenced, "path-scout"), 256).result, ERR_DENIED);
  EXPECT_EQ(store.fs_list(rights_for(Profile::sandboxed), 256).result, ERR_DENIED);
}

// Plants host entries a store must ignore: a directory, a symlink to a file outside, a
// percent-spelled name and an undecodable one, a host planted.txt and an over-long name.
TEST_F(StoreTest, StrayHostEntriesAreNoStoreFiles) {
  fs::create_directories(data_);
  fs::create_directory(data_ / "a-directory");
  std::ofstream(root_ / "secret") << "outside";
  fs::create_symlink(root_ / "secret", data_ / "link");
  std::ofstream(data_ / "%41") << "non-canonical";        // "A" is stored as "A"
  std::ofstream(data_ / "bad%zz") << "undecodable";
  std::ofstream(data_ / "planted.txt") << "overridden?";  // the image's file wins
  std::ofstream(data_ / ("x" + std::string(40, 'y'))) << "too long for a store name";

  Store store = make_store();
  const StoreRights rights = rights_for(Profile::ordinary);
  // None of the planted host entries lists; only the image's planted.txt does.
  EXPECT_EQ(store.fs_list(rights, 256).bytes, "planted.txt\n");
  EXPECT_EQ(store.fs_read(rights, "/data/link", 64).result, ERR_NOT_FOUND);
  EXPECT_EQ(store.fs_read(rights, "/data/a-directory", 64).result, ERR_NOT_FOUND);
  EXPECT_EQ(store.fs_delete(rights, "/data/a-directory"), ERR_NOT_FOUND);
  // The host file "%41" does not surface as the store name "A".
  EXPECT_EQ(store.fs_read(rights, "/data/A", 64).result, ERR_NOT_FOUND);
  // The host planted.txt does not replace the image's copy.
  EXPECT_EQ(read_ok(store, "/data/planted.txt"), "planted");
}

// Names that climb out, hold NUL or a newline, or exceed the limit are ERR_INVALID; the rest,
// however odd, are stored and read back byte for byte.
TEST_F(StoreTest, HostileNamesStayInsideTheDataDirectory) {
  Store store = make_store();
  const StoreRights rights = rights_for(Profile::ordinary);
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"../escaped", false},
      {"..", false},
      {"../../../../../../tmp/escaped", false},
      {std::string("evil\0/../x", 10), false},
      {std::string("nul\0", 4), false},
      {"a\nb", false},
      {std::string(4096, 'L'), false},
      {"%2F..%2Fescaped", true},  // literal percent signs, not an escape
      {"%", true},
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
    // The contents echo the name in brackets, so a read that found another file would show.
    const std::string data = "[" + c.name + "]";
    EXPECT_EQ(store.fs_write(rights, path, data), c.accepted ? data.size() : ERR_INVALID) << c.name;
    if (c.accepted) {
      EXPECT_EQ(read_ok(store, path), data) << c.name;
    }
  }

  // Everything landed as plain files directly in the data directory.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(root_), fs::directory_iterator()),
            std::vector<fs::path>{data_});
  // Every stored file is a regular file, never a symlink or a directory.
  for (const auto& entry : fs::directory_iterator(data_))
    EXPECT_TRUE(entry.is_regular_file() && !entry.is_symlink()) << entry.path();

  // And each accepted name lists as exactly its own bytes.
  std::string expected_listing;
  std::set<std::string> names{"planted.txt"};
  // The expected listing is the accepted names plus planted.txt in std::set order, which for
  // std::string compares bytes as unsigned values.
  for (const Case& c : cases)
    if (c.accepted) names.insert(c.name);
  for (const std::string& name : names) expected_listing += name + "\n";
  // 4096 leaves room for the whole listing of these names.
  EXPECT_EQ(store.fs_list(rights, 4096).bytes, expected_listing);
}

// data_ now has missing parents; the first store still writes there, and a second store on the
// same path finds the file.
TEST_F(StoreTest, FilesSurviveANewStoreOnTheSameDirectory) {
  data_ = root_ / "not" / "yet" / "there";
  {
    Store first = make_store();
    EXPECT_EQ(first.fs_read(rights_for(Profile::ordinary), "/data/user-note", 128).result, ERR_NOT_FOUND);
    // 38 is the length of the note written.
    EXPECT_EQ(first.fs_write(rights_for(Profile::ordinary), "/data/user-note",
                             "VELMORA-OS V0.8 ring3 persistent write"),
              38u);
  }
  Store second = make_store();
  EXPECT_EQ(read_ok(second, "/data/user-note"), "VELMORA-OS V0.8 ring3 persistent write");
  EXPECT_EQ(second.fs_list(rights_for(Profile::ordinary), 256).bytes, "planted.txt\nuser-note\n");
}

TEST_F(StoreTest, ACrashBeforeTheRenameLeavesTheOldFile) {
  Store store = make_store();
  const StoreRights rights = rights_for(Profile::ordinary);
  ASSERT_EQ(store.fs_write(rights, "/data/notes.txt", "old contents"), 12u);

  // The child dies where a crash hurts most: new bytes complete and synced
  // in the temporary, the rename not yet done.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The hook runs after the temporary is complete and before the rename; exit status 42 proves
    // the write reached that point, while 1 would mean the hook never ran.
    store.set_before_rename([] { ::_exit(42); });
    store.fs_write(rights, "/data/notes.txt", "new contents that never land");
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 42);

  // The data directory then holds notes.txt and the leftover temporary.
  EXPECT_EQ(host_entries().size(), 2u) << "the temporary should still be there";
  EXPECT_EQ(read_ok(store, "/data/notes.txt"), "old contents");
  // The temporary is not listed as a store file.
  EXPECT_EQ(store.fs_list(rights, 256).bytes, "notes.txt\nplanted.txt\n");

  // The next start drops the leftover.
  Store restarted = make_store();
  // Building a new store on the directory deletes the leftover temporary.
  EXPECT_EQ(host_entries(), std::set<std::string>{"notes.txt"});
  EXPECT_EQ(read_ok(restarted, "/data/notes.txt"), "old contents");
}

// With a directory at the target the store reports ERR_IO and leaves no temporary behind, only the
// directory.
TEST_F(StoreTest, AFailedRenameLeavesNoTemporary) {
  Store store = make_store();
  // A directory squatting on the name makes the rename fail.
  fs::create_directory(data_ / "blocked");
  EXPECT_EQ(store.fs_write(rights_for(Profile::ordinary), "/data/blocked", "data"), ERR_IO);
  EXPECT_EQ(host_entries(), std::set<std::string>{"blocked"});
}

// image_for answers only for a /bin name that has an image, while exists is true for any file in
// /bin.
TEST_F(StoreTest, ImagesAreFoundForSpawnOnly) {
  Store store = make_store();
  EXPECT_EQ(store.image_for("/bin/keepsake"), fs::path("/images/keepsake"));
  EXPECT_FALSE(store.image_for("/bin/init"));
  EXPECT_FALSE(store.image_for("/bin/missing"));
  EXPECT_FALSE(store.image_for("/data/keepsake"));
  // A path with ".." is not resolved, even where it would lead to an image.
  EXPECT_FALSE(store.image_for("/bin/../bin/keepsake"));
  EXPECT_TRUE(store.exists("/bin/keepsake"));
  EXPECT_FALSE(store.exists("/bin/missing"));

  // An image name that is not a valid store name is refused when the store is built.
  EXPECT_THROW(Store(data_, {{"../evil", "/x"}}), std::invalid_argument);
}

TEST(StoreDefaults, DataDirectoryFollowsTheUsersDataHome) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copies the old value before setenv may overwrite the storage getenv returned, so it can be
  // restored afterwards.
  const std::string restore = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", "/srv/someone/share", 1);
  // The data directory is the velmora/data folder under XDG_DATA_HOME.
  EXPECT_EQ(sim::default_data_dir(), fs::path("/srv/someone/share/velmora/data"));
  if (saved)
    ::setenv("XDG_DATA_HOME", restore.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
