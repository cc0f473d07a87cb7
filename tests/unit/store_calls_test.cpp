// The file-store calls through the kernel: the rights gate before any
// argument is read, the places each profile may read, program memory in and
// out (a bad address is ERR_FAULT, never a crash), and spawn finding its
// images in the store's /bin.
#include <gtest/gtest.h>
#include <memory>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "model/calls.hpp"
#include "model/kernel.hpp"
#include "model/memory_folder.hpp"

namespace {

using namespace sim;

constexpr u64 kBase = 0x10000;
constexpr u64 kUnmapped = 0x900000;  // outside the test memory

struct FakeLauncher : Launcher {
  std::vector<std::string> started;
  bool launch(Process&, const std::string& program) override {
    started.push_back(program);
    return true;
  }
};

struct StoreCallsTest : ::testing::Test {
  ManualClock clock;
  FakeLauncher launcher;
  Kernel kernel{clock, &launcher};
  ArrayMemory memory{kBase, 8192};
  std::shared_ptr<MemoryFolder> data = std::make_shared<MemoryFolder>();

  void SetUp() override {
    kernel.file_store.emplace(data, std::map<std::string, std::filesystem::path>{{"flutter", "/images/flutter"}});
  }

  u64 start(Profile profile = Profile::ordinary, std::string name = "prober") {
    return kernel.admit(std::move(name), Rights::of(profile)).pid;
  }
  u64 call(u64 pid, Call number, u64 a0 = 0, u64 a1 = 0, u64 a2 = 0) {
    const Answer answer = kernel.call(pid, static_cast<u64>(number), {a0, a1, a2}, memory);
    EXPECT_EQ(answer.kind, Answer::Kind::result);
    return answer.value;
  }
  u64 put(u64 offset, std::string_view bytes) { return memory.put(kBase + offset, bytes); }
  // A BufferDesc at offset naming (address, length).
  u64 desc(u64 offset, u64 address, u64 length) {
    std::string record(16, '\0');
    for (int i = 0; i < 8; ++i) {
      record[i] = char(address >> (8 * i));
      record[8 + i] = char(length >> (8 * i));
    }
    return put(offset, record);
  }
  std::string bytes_at(u64 offset, u64 length) {
    return std::string(memory.bytes().begin() + offset, memory.bytes().begin() + offset + length);
  }
  // fs_read of path into a 256-byte buffer at offset 0x1000.
  u64 read(u64 pid, std::string_view path) {
    return call(pid, Call::fs_read, put(0, path), path.size(), desc(0x800, kBase + 0x1000, 256));
  }
  u64 write(u64 pid, std::string_view path, std::string_view contents) {
    return call(pid, Call::fs_write, put(0, path), path.size(),
                desc(0x800, put(0x1000, contents), contents.size()));
  }
};

TEST_F(StoreCallsTest, AFileGoesInFromAndOutToProgramMemory) {
  u64 pid = start();
  EXPECT_EQ(write(pid, "/data/notes.txt", "first-contents-v1"), 17u);
  memory.bytes().assign(memory.bytes().size(), 0);
  EXPECT_EQ(read(pid, "/data/notes.txt"), 17u);
  EXPECT_EQ(bytes_at(0x1000, 18), std::string("first-contents-v1") + '\0');

  u64 listed = call(pid, Call::fs_list, kBase + 0x1000, 256);
  EXPECT_EQ(bytes_at(0x1000, listed), "notes.txt\nplanted.txt\n");

  EXPECT_EQ(call(pid, Call::fs_delete, put(0, "/data/notes.txt"), 15), 0u);
  EXPECT_EQ(read(pid, "/data/notes.txt"), ERR_NOT_FOUND);
}

// A refused caller gets ERR_DENIED whatever its pointers hold: the kernel
// reads nothing of a call it will not carry out.
TEST_F(StoreCallsTest, TheRightComesBeforeAnyArgument) {
  u64 no_write = start(Profile::no_write);
  u64 jailed = start(Profile::sandboxed);
  EXPECT_EQ(call(no_write, Call::fs_write, kUnmapped, 12, kUnmapped), ERR_DENIED);
  EXPECT_EQ(call(no_write, Call::fs_write, kUnmapped, ~u64{0}, kUnmapped), ERR_DENIED);
  EXPECT_EQ(call(no_write, Call::fs_delete, kUnmapped, 12), ERR_DENIED);
  EXPECT_EQ(call(jailed, Call::fs_read, kUnmapped, 12, kUnmapped), ERR_DENIED);
  EXPECT_EQ(call(jailed, Call::fs_list, kUnmapped, 256), ERR_DENIED);

  // With the right, the same garbage is a fault or a malformed length.
  u64 pid = start();
  EXPECT_EQ(call(pid, Call::fs_write, kUnmapped, 12, kUnmapped), ERR_FAULT);
  EXPECT_EQ(call(pid, Call::fs_write, kUnmapped, ~u64{0}, kUnmapped), ERR_INVALID);
  EXPECT_EQ(call(pid, Call::fs_delete, kUnmapped, 12), ERR_FAULT);
  EXPECT_EQ(call(pid, Call::fs_read, kUnmapped, 12, kUnmapped), ERR_FAULT);
  EXPECT_EQ(call(pid, Call::fs_list, kUnmapped, 256), ERR_FAULT);
}

TEST_F(StoreCallsTest, BadRecordsAndBuffersAreFaultsAndChangeNothing) {
  u64 pid = start();
  u64 path = put(0, "/data/notes.txt");
  EXPECT_EQ(call(pid, Call::fs_write, path, 15, kUnmapped), ERR_FAULT);          // record unreadable
  EXPECT_EQ(call(pid, Call::fs_write, path, 15, desc(0x800, kUnmapped, 4)), ERR_FAULT);  // data unreadable
  EXPECT_EQ(call(pid, Call::fs_write, path, 15, desc(0x800, kBase, u64{1} << 21)), ERR_INVALID);
  EXPECT_TRUE(data->files.empty());

  EXPECT_EQ(write(pid, "/data/notes.txt", "abc"), 3u);
  EXPECT_EQ(call(pid, Call::fs_read, path, 15, desc(0x800, kUnmapped, 256)), ERR_FAULT);
  // A buffer that ends inside the test memory but starts outside it.
  EXPECT_EQ(call(pid, Call::fs_read, path, 15, desc(0x800, kBase - 1, 256)), ERR_FAULT);
  EXPECT_EQ(call(pid, Call::fs_read, path, 4097, desc(0x800, kBase + 0x1000, 256)), ERR_INVALID);
}

TEST_F(StoreCallsTest, EachProfileReadsItsOwnPlaces) {
  u64 ordinary = start(Profile::ordinary, "greeter");
  u64 fenced = start(Profile::read_fenced, "path-scout");
  u64 no_write = start(Profile::no_write);

  EXPECT_EQ(read(ordinary, "/etc/version"), 12u);
  EXPECT_EQ(read(ordinary, "/data/planted.txt"), 7u);
  EXPECT_FALSE(is_error(read(ordinary, "/apps/greeter/manifest")));  // its own folder
  EXPECT_EQ(read(ordinary, "/bin/init"), ERR_DENIED);

  EXPECT_EQ(read(fenced, "/etc/version"), 12u);
  EXPECT_EQ(read(fenced, "/etc/definitely-missing"), ERR_NOT_FOUND);
  EXPECT_EQ(read(fenced, "/data/planted.txt"), ERR_DENIED);
  EXPECT_EQ(read(fenced, "/apps/greeter/manifest"), ERR_DENIED);
  EXPECT_EQ(read(fenced, "/../etc/version"), ERR_DENIED);
  EXPECT_EQ(write(fenced, "/data/x", "y"), ERR_DENIED);

  EXPECT_EQ(read(no_write, "/data/planted.txt"), 7u);
  EXPECT_EQ(call(no_write, Call::fs_list, kBase + 0x1000, 256), 12u);  // "planted.txt\n"
}

TEST_F(StoreCallsTest, SpawnStartsOnlyImagesOfTheStoresBin) {
  u64 parent = start();
  EXPECT_FALSE(is_error(call(parent, Call::spawn, put(0, "/bin/flutter"), 12)));
  EXPECT_EQ(call(parent, Call::spawn, put(0, "/bin/mirror"), 11), ERR_NOT_FOUND);  // well-formed, no image
  EXPECT_EQ(call(parent, Call::spawn, put(0, "/bin/init"), 9), ERR_NOT_FOUND);      // a file, no image
  EXPECT_EQ(launcher.started, std::vector<std::string>{"flutter"});
}

}  // namespace
