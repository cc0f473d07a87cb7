// Each defect of the kernel model does what its catalogue line says: one row
// per defect, the model call that shows it, and what that call answers on the
// sound kernel and under the defect (through the fault settings the list
// maps it to). Then the list itself: names, gaps, what each defect switches
// on, and the backends that can run it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "backends/backends.hpp"
#include "defects/catalogue.hpp"
#include "defects/model_faults.hpp"
#include "defects/platform_faults.hpp"
#include "model/calls.hpp"
#include "model/kernel.hpp"
#include "model/memory_folder.hpp"
#include "model/supervisor.hpp"

namespace sim {
namespace {

namespace fs = std::filesystem;

// The rights every store call here passes, unless a row builds its own. store-read-fence-open
// instead clears the first and third fields and gives "app" as the last.
const StoreRights kOrdinary{true, true, true, {}};

// A memory that refuses every read and write. The rows that pass it to kernel->call compare only
// the call's value, so no bytes need to move through it.
class NoMemory : public Memory {
 public:
  bool read(u64, std::span<std::uint8_t>) override { return false; }
  bool write(u64, std::span<const std::uint8_t>) override { return false; }
};

// A kernel with a store on a fresh folder and the defects switched on;
// reopen() is a restart on the same folder.
struct Fixture {
  // The body runs after every member is initialized, the folder and clock included; reopen() reads
  // defects, so the set has to be stored first, which the initializer list does.
  explicit Fixture(Defects set) : defects(set) { reopen(); }
  // Emplacing destroys any earlier kernel and builds a fresh one on the same clock. Processes,
  // channels and capabilities therefore start over, while the new store sits on the same shared
  // folder and sees whatever was written before. The faults are set again on each new kernel.
  void reopen() {
    kernel.emplace(clock);
    kernel->file_store.emplace(folder, std::map<std::string, fs::path>{});
    kernel->set_faults(model_faults(defects));
  }
  // Dereferences file_store unchecked: reopen() always emplaces it, so it is present for the
  // fixture's whole life.
  Store& store() { return *kernel->file_store; }
  // Every call admits one more process, all named "prog"; rows needing two processes, such as
  // handle-owner-ignored, call it twice.
  Process& admit(Profile profile) { return kernel->admit("prog", Rights::of(profile)); }
  // Up to 4096 bytes. An error comes back as text, so a row compares one string whatever the
  // outcome: a missing file reads as "error " followed by num(ERR_NOT_FOUND).
  std::string read(std::string_view path) {
    StoreAnswer answer = store().fs_read(kOrdinary, path, 4096);
    return is_error(answer.result) ? "error " + std::to_string(answer.result) : answer.bytes;
  }
  // The answer is dropped; store-write-count-short calls fs_write itself because it needs the
  // count.
  void write(std::string_view path, std::string_view data) { store().fs_write(kOrdinary, path, data); }

  Defects defects;
  std::shared_ptr<MemoryFolder> folder = std::make_shared<MemoryFolder>();  // kept across a restart
  // Only the test moves this clock (clock-half-speed advances it); the kernel is built on it at
  // each reopen.
  ManualClock clock;
  std::optional<Kernel> kernel;
};

std::string num(u64 value) { return std::to_string(value); }

// defect is looked up by name. observe runs once on a sound fixture and once on a faulty one, and
// its string must equal sound or faulty respectively.
struct Row {
  const char* defect;
  std::function<std::string(Fixture&)> observe;
  std::string sound;
  std::string faulty;
};

// Builds the whole list afresh on each call; the lambdas capture copies of block, text and
// send_echo, so they outlive this function.
std::vector<Row> rows() {
  // Error codes become decimal strings here so they can be joined into the expected answers.
  const std::string denied = num(ERR_DENIED), not_found = num(ERR_NOT_FOUND), timed_out = num(ERR_TIMED_OUT);
  // 1300 bytes: two whole 512-byte blocks and part of a third.
  std::string block(1300, '\0');
  // The letters repeat a to z, so a read that is cut short or shifted differs in content as well
  // as length: block[26] is 'a' again and block[1299] is 'z' (1299 % 26 = 25).
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  auto text = [](const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };
  // Binds port 40100 for the process, sends an 8-byte record (six leading bytes, then the payload
  // "hi") and receives up to 64 bytes. The rows read byte 3 of the answer, or the bytes from index
  // 6 on.
  auto send_echo = [](Fixture& f, u64 pid) {
    Network& net = f.kernel->network;
    u64 handle = net.udp_bind(pid, 40100);
    std::vector<std::uint8_t> record{10, 0, 2, 2, 7, 0, 'h', 'i'};
    net.udp_send(pid, handle, record);
    return net.udp_recv(pid, handle, 64);
  };
  return {
      {"store-write-right-ignored",
       [](Fixture& f) { return num(f.kernel->allowed(f.admit(Profile::no_write), Kind::file_write)); }, "0", "1"},
      {"store-read-fence-open",
       [](Fixture& f) { return num(f.store().fs_read(StoreRights{false, true, false, "app"}, "/bin/init", 64).result); },
       denied, "0"},
      {"store-not-kept",
       [](Fixture& f) {
         // A restart between the write and the read: only what the folder kept survives it.
         f.write("/data/note", "kept");
         f.reopen();
         return f.read("/data/note");
       },
       "kept", "error " + not_found},
      {"store-overwrite-appends",
       [](Fixture& f) {
         f.write("/data/a", "old");
         f.write("/data/a", "new");
         return f.read("/data/a");
       },
       "new", "oldnew"},
      {"store-delete-noop",
       [](Fixture& f) {
         // Three results joined with spaces: deleting a present file, reading it afterwards, and
         // deleting one that never existed. The faulty store answers 0 to both deletes and still
         // holds "x".
         f.write("/data/a", "x");
         std::string deleted = num(f.store().fs_delete(kOrdinary, "/data/a"));
         std::string missing = num(f.store().fs_delete(kOrdinary, "/data/never-existed"));
         return deleted + " " + f.read("/data/a") + " " + missing;
       },
       "0 error " + not_found + " " + not_found, "0 x 0"},
      {"store-list-omits-first",
       [](Fixture& f) {
         // The fresh folder already lists planted.txt. Names come without the /data/ prefix, each
         // ending in a newline and, as the expected strings show, in name order.
         f.write("/data/a", "x");
         return f.store().fs_list(kOrdinary, 256).bytes;
       },
       "a\nplanted.txt\n", "planted.txt\n"},
      {"store-list-omits-last",
       [](Fixture& f) {
         f.write("/data/a", "x");
         f.write("/data/z", "x");
         return f.store().fs_list(kOrdinary, 256).bytes;
       },
       "a\nplanted.txt\nz\n", "a\nplanted.txt\n"},
      // The file is gone and its name stays listed, until written again.
      {"store-delete-keeps-name",
       [](Fixture& f) {
         // Here the file is gone on both kernels; the only difference is whether the listing still
         // shows "a".
         f.write("/data/a", "x");
         std::string deleted = num(f.store().fs_delete(kOrdinary, "/data/a"));
         std::string listed = f.store().fs_list(kOrdinary, 256).bytes;
         return deleted + " " + f.read("/data/a") + " " + listed;
       },
       "0 error " + not_found + " planted.txt\n", "0 error " + not_found + " a\nplanted.txt\n"},
      // Within the first block nothing is lost; past it, the tail is.
      {"store-short-read",
       [block](Fixture& f) {
         // 512 bytes is exactly one block and 1300 is more than two. The third figure is 1 when
         // the long read returns a prefix of block, so a faulty read is shown to cut the tail, not
         // to garble the bytes.
         f.write("/data/small", block.substr(0, 512));
         f.write("/data/long", block);
         return num(f.read("/data/small").size()) + " " + num(f.read("/data/long").size()) + " " +
                num(f.read("/data/long") == block.substr(0, f.read("/data/long").size()));
       },
       "512 1300 1", "512 512 1"},
      {"store-write-prefix",
       [block](Fixture& f) {
         // The size before the restart is 1300 on both kernels; only after reopen() does the
         // faulty one keep the first 512 bytes.
         f.write("/data/a", block);
         std::string before = num(f.read("/data/a").size());
         f.reopen();
         return before + " " + num(f.read("/data/a").size());
       },
       "1300 1300", "1300 512"},
      // Every byte is stored; the answer counts the last block's only.
      {"store-write-count-short",
       [block](Fixture& f) {
         // Worked counts under the defect: 1300 = 2 × 512 + 276 answers 276. 1024 ends on a whole
         // block and answers 512. "abc" fits in one block and answers 3 on both. The last figure
         // confirms every byte of block was stored.
         std::string whole = num(f.store().fs_write(kOrdinary, "/data/a", block));
         std::string exact = num(f.store().fs_write(kOrdinary, "/data/b", block.substr(0, 1024)));
         std::string small = num(f.store().fs_write(kOrdinary, "/data/c", "abc"));
         return whole + " " + exact + " " + small + " " + num(f.read("/data/a") == block);
       },
       "1300 1024 3 1", "276 512 3 1"},
      {"net-right-ignored",
       [](Fixture& f) { return num(f.kernel->allowed(f.admit(Profile::no_network), Kind::network)); }, "0", "1"},
      {"net-echo-wrong-source",
       [send_echo](Fixture& f) { return num(send_echo(f, f.admit(Profile::ordinary).pid).bytes.at(3)); }, "2", "3"},
      {"net-echo-bytes-changed",
       [send_echo](Fixture& f) {
         // The payload starts at index 6 of the echo; the defect changes its first letter's case.
         NetAnswer echo = send_echo(f, f.admit(Profile::ordinary).pid);
         return std::string(echo.bytes.begin() + 6, echo.bytes.end());
       },
       "hi", "Hi"},
      {"net-link-down", [](Fixture& f) { return num(f.kernel->network.net_info(20).bytes.at(19)); }, "1", "0"},
      {"net-datagrams-lost",
       [](Fixture& f) {
         // udp_send answers 2 for this 8-byte record on both kernels; only the receive differs,
         // giving 8 bytes on the sound kernel and timed out under the defect.
         u64 pid = f.admit(Profile::ordinary).pid;
         Network& net = f.kernel->network;
         u64 handle = net.udp_bind(pid, 40100);
         std::vector<std::uint8_t> record{10, 0, 2, 2, 7, 0, 'h', 'i'};
         std::string sent = num(net.udp_send(pid, handle, record));
         return sent + " " + num(net.udp_recv(pid, handle, 64).result);
       },
       "2 8", "2 " + timed_out},
      {"net-resolver-fails", [](Fixture& f) { return num(f.kernel->network.net_resolve("velmora.local").result); },
       "4", not_found},
      {"net-resolver-reversed",
       [](Fixture& f) {
         // The result is followed by each answer byte; the defect gives the same four bytes in
         // reverse order.
         NetAnswer answer = f.kernel->network.net_resolve("velmora.local");
         std::string address = num(answer.result);
         for (std::uint8_t byte : answer.bytes) address += " " + num(byte);
         return address;
       },
       "4 10 0 2 15", "4 15 2 0 10"},
      {"net-datagram-short",
       [text](Fixture& f) {
         // Six leading bytes plus the 12 of "twelve bytes" make 18. Under the defect the receive
         // answers 10, which leaves the four payload bytes "twel".
         u64 pid = f.admit(Profile::ordinary).pid;
         Network& net = f.kernel->network;
         u64 handle = net.udp_bind(pid, 40100);
         std::vector<std::uint8_t> record{10, 0, 2, 2, 7, 0};
         for (char c : std::string("twelve bytes")) record.push_back(std::uint8_t(c));
         net.udp_send(pid, handle, record);
         NetAnswer echo = net.udp_recv(pid, handle, 64);
         return num(echo.result) + " " + text({echo.bytes.begin() + 6, echo.bytes.end()});
       },
       "18 twelve bytes", "10 twel"},
      {"sandbox-ordinary-rights",
       [](Fixture& f) { return num(f.kernel->allowed(f.admit(Profile::sandboxed), Kind::spawn)); }, "0", "1"},
      {"child-parent-rights",
       [](Fixture& f) {
         // kinds() reads as a bitmask here: the sound child holds exactly the mask 0x15 = 21,
         // while the faulty one holds 63, all six low bits.
         return num(f.kernel->caps.spawn_caps(f.admit(Profile::ordinary).pid, 0x15, 0).set.kinds());
       },
       "21", "63"},
      {"revoke-ignored",
       [](Fixture& f) {
         // Revoking kind 5 answers 0 on both kernels; the fault shows only in may_use for spawn
         // still being 1.
         u64 pid = f.admit(Profile::ordinary).pid;
         std::string revoked = num(f.kernel->caps.cap_revoke(pid, 5, 0));
         return revoked + " " + num(f.kernel->caps.may_use(pid, Kind::spawn, 0));
       },
       "0 0", "0 1"},
      {"expiry-never-lapses",
       [](Fixture& f) {
         // The restriction is the same as expiry-late's except that its last argument is 0.
         // Checked at tick 5, it has already lapsed on the sound kernel.
         u64 pid = f.admit(Profile::ordinary).pid;
         f.kernel->caps.cap_restrict(pid, 0, 3, 2, 0);
         return num(f.kernel->caps.may_use(pid, Kind::file_read, 5));
       },
       "0", "1"},
      // Due at tick 12: usable at 11 on both, at 12 only on the faulty one.
      {"expiry-late",
       [](Fixture& f) {
         // The three may_use answers are joined with no separator: "100" means usable at tick 11
         // only.
         u64 pid = f.admit(Profile::ordinary).pid;
         Caps& caps = f.kernel->caps;
         caps.cap_restrict(pid, 0, 3, 2, 10);
         return num(caps.may_use(pid, Kind::file_read, 11)) + num(caps.may_use(pid, Kind::file_read, 12)) +
                num(caps.may_use(pid, Kind::file_read, 13));
       },
       "100", "110"},
      // Any value that names none of the caller's handles, near a real one
      // or not, is answered as its last kind (spawn, 5, for an ordinary one).
      {"forged-handle-accepted",
       [](Fixture& f) {
         // The three checks are: the real handle with bit 32 flipped, an unrelated value, and the
         // real handle itself. Only the last one passes on the sound kernel.
         u64 pid = f.admit(Profile::ordinary).pid;
         Caps& caps = f.kernel->caps;
         u64 handle = caps.cap_list(pid, 1, 0).handles.at(0);
         return num(caps.cap_check(pid, handle ^ (u64{1} << 32), 0, 0, 0)) + " " +
                num(caps.cap_check(pid, 12345, 0, 0, 0)) + " " + num(caps.cap_check(pid, handle, 0, 0, 0));
       },
       denied + " " + denied + " 0", "5 5 0"},
      // Another live process's handle, and a value that is nobody's.
      {"handle-owner-ignored",
       [](Fixture& f) {
         // The scout checks a handle taken from the lender's own list. The unrelated value 12345
         // stays denied under the defect, so only the ownership test is skipped.
         u64 lender = f.admit(Profile::ordinary).pid, scout = f.admit(Profile::ordinary).pid;
         Caps& caps = f.kernel->caps;
         u64 foreign = caps.cap_list(lender, 1, 0).handles.at(0);
         return num(caps.cap_check(scout, foreign, 0, 0, 0)) + " " + num(caps.cap_check(scout, 12345, 0, 0, 0));
       },
       denied + " " + denied, "0 " + denied},
      {"gate-wrong-error",
       [](Fixture& f) {
         // A process without the network right calls net_info through the dispatch path; the
         // defect answers ERR_INVALID where the sound kernel answers denied.
         NoMemory memory;
         u64 pid = f.admit(Profile::no_network).pid;
         return num(f.kernel->call(pid, u64(Call::net_info), {0, 20, 0}, memory).value);
       },
       denied, num(ERR_INVALID)},
      // Revoking spawn (5) takes the clock (4) and leaves spawn.
      {"revoke-wrong-kind",
       [](Fixture& f) {
         // The last two digits are may_use for spawn and then for clock: "01" on the sound kernel,
         // "10" when the revoke hits the wrong kind.
         u64 pid = f.admit(Profile::ordinary).pid;
         Caps& caps = f.kernel->caps;
         std::string revoked = num(caps.cap_revoke(pid, 5, 0));
         return revoked + " " + num(caps.may_use(pid, Kind::spawn, 0)) + num(caps.may_use(pid, Kind::clock, 0));
       },
       "0 01", "0 10"},
      // Narrowing still narrows; asking for more than is held is granted.
      {"restrict-widens",
       [](Fixture& f) {
         // In order: narrow kind 0 to rights 2, check that grant is gone, ask for rights 3 back,
         // then ask for kind 6. On the sound kernel kind 6 is not held, as the final may_use for
         // window shows.
         u64 pid = f.admit(Profile::ordinary).pid;
         Caps& caps = f.kernel->caps;
         u64 handle = caps.cap_list(pid, 1, 0).handles.at(0);
         std::string narrowed = num(caps.cap_restrict(pid, 0, 2, 0, 0));
         std::string grant_kept = num(caps.cap_check(pid, handle, kRightGrant, 0, 0));
         std::string widened = num(caps.cap_restrict(pid, 0, 3, 0, 0));
         std::string window = num(caps.cap_restrict(pid, 6, 3, 0, 0));
         return narrowed + " " + grant_kept + " " + widened + " " + window + " " +
                num(caps.may_use(pid, Kind::window, 0));
       },
       "0 " + denied + " " + denied + " " + denied + " 0", "0 " + denied + " 0 0 1"},
      {"child-rights-dropped",
       [](Fixture& f) {
         // Indexing file_read dereferences the result unchecked; both kernels give the child that
         // kind, so it is present.
         Caps::Child child = f.kernel->caps.spawn_caps(f.admit(Profile::ordinary).pid, 0x15, 0);
         return num(child.set.kinds()) + " " + num(child.set[Kind::file_read]->rights);
       },
       "21 3", "21 0"},
      {"wait-wrong-status",
       [](Fixture& f) {
         // The child is admitted under the parent's pid and ended with exit 0 before the parent
         // waits. The value compared is the status wait answers.
         Process& parent = f.admit(Profile::ordinary);
         u64 child = f.kernel->admit("heir", Rights::of(Profile::child), parent.pid).pid;
         f.kernel->end(child, End::exited(0));
         NoMemory memory;
         return num(f.kernel->call(parent.pid, u64(Call::wait), {child, 0, 0}, memory).value);
       },
       "0", "2"},
      // The first send on a channel is accepted and lost; the next arrives.
      {"msg-first-lost",
       [](Fixture& f) {
         // Channel 1, one byte. The faulty kernel accepts the first send but has nothing to
         // deliver; the second send arrives on both kernels.
         std::vector<std::uint8_t> message{'p'};
         Channels& channels = f.kernel->channels;
         std::string sent = num(channels.send(1, message));
         std::string got = num(channels.recv(1, 16).result);
         std::string sent_again = num(channels.send(1, message));
         return sent + " " + got + " " + sent_again + " " + num(channels.recv(1, 16).result);
       },
       "1 1 1 1", "1 " + timed_out + " 1 1"},
      // Whatever the channel, even or odd; the last wraps to the first.
      {"msg-next-channel",
       [](Fixture& f) {
         // Channels 2 and 15 each get a message. Under the defect each message lands one channel
         // up, and 15 wraps to 0, so the hits move from 2 and 15 to 3 and 0.
         Channels& channels = f.kernel->channels;
         channels.send(2, std::vector<std::uint8_t>{'s'});
         channels.send(15, std::vector<std::uint8_t>{'w'});
         return num(channels.recv(2, 16).result) + " " + num(channels.recv(3, 16).result) + " " +
                num(channels.recv(15, 16).result) + " " + num(channels.recv(0, 16).result);
       },
       "1 " + timed_out + " 1 " + timed_out, timed_out + " 1 " + timed_out + " 1"},
      {"msg-duplicated",
       [](Fixture& f) {
         // One send, then two receives; only the second receive's result is compared.
         std::vector<std::uint8_t> message{'p'};
         f.kernel->channels.send(2, message);
         f.kernel->channels.recv(2, 16);
         return num(f.kernel->channels.recv(2, 16).result);
       },
       timed_out, "1"},
      // One message alone arrives once; the second, sent while the first
      // waits, twice.
      {"msg-duplicated-when-busy",
       [text](Fixture& f) {
         // 'a' is sent and received first, so the channel is empty before 'b' and 'c'. The three
         // receives are concatenated; the third adds nothing on the sound kernel, giving "bc".
         Channels& channels = f.kernel->channels;
         channels.send(8, std::vector<std::uint8_t>{'a'});
         channels.recv(8, 16);
         channels.send(8, std::vector<std::uint8_t>{'b'});
         channels.send(8, std::vector<std::uint8_t>{'c'});
         std::string got;
         for (int i = 0; i < 3; ++i) got += text(channels.recv(8, 16).bytes);
         return got;
       },
       "bc", "bcc"},
      {"msg-newest-first",
       [text](Fixture& f) {
         Channels& channels = f.kernel->channels;
         for (char c : std::string("abc")) channels.send(8, std::vector<std::uint8_t>{std::uint8_t(c)});
         std::string got;
         for (int i = 0; i < 3; ++i) got += text(channels.recv(8, 16).bytes);
         return got;
       },
       "abc", "cba"},
      {"clock-half-speed",
       [](Fixture& f) {
         // Under the defect the kernel reports half the manual ticks, rounded down: 10 becomes 5,
         // and 11 also becomes 5.
         f.clock.advance(10);
         std::string at_ten = num(f.kernel->clock().ticks());
         f.clock.advance(1);
         return at_ten + " " + num(f.kernel->clock().ticks());
       },
       "10 11", "5 5"},
      {"service-never-restarted",
       [](Fixture& f) {
         // The supervisor stands apart from the kernel and takes only the supervisor part of the
         // faults. One service exits with 0 after 10 ms; due(60'000) counts the restarts due by
         // then.
         SupervisorPolicy policy;
         policy.faults = model_faults(f.defects).supervisor;
         Supervisor supervisor(policy);
         auto id = supervisor.add("flutter", 0);
         supervisor.started(id, 0);
         supervisor.ended(id, 10, ServiceEnd{ServiceEnd::Kind::exited, 0, {}});
         return num(supervisor.due(60'000).size());
       },
       "1", "0"},
      {"service-restarted-forever",
       [](Fixture& f) {
         // Each round ends the service twice: once 5 ms after a start, and once at the very moment
         // of its restart. The loop stops as soon as the supervisor gives up, and eight rounds are
         // enough on the sound kernel.
         SupervisorPolicy policy;
         policy.faults = model_faults(f.defects).supervisor;
         Supervisor supervisor(policy);
         auto id = supervisor.add("flutter", 0);
         for (u64 run = 0; run < 8; ++run) {
           supervisor.started(id, run * 10);
           supervisor.ended(id, run * 10 + 5, ServiceEnd{ServiceEnd::Kind::exited, 0, {}});
           if (supervisor.state(id) == Supervisor::State::given_up) break;
           supervisor.started(id, supervisor.restart_at_ms(id));
           supervisor.ended(id, supervisor.restart_at_ms(id), ServiceEnd{ServiceEnd::Kind::exited, 0, {}});
         }
         return std::string(supervisor.state(id) == Supervisor::State::given_up ? "given up" : "restarting");
       },
       "given up", "restarting"},
  };
}

// Each run gets its own fixture, so no state passes between the sound run, the faulty run or rows.
// An unknown defect name stops the whole test.
TEST(ModelDefects, EachDoesWhatItsLineSays) {
  for (const Row& row : rows()) {
    std::optional<Defect> defect = defect_by_name(row.defect);
    ASSERT_TRUE(defect) << row.defect;
    Fixture sound{Defects{}};
    EXPECT_EQ(row.observe(sound), row.sound) << row.defect << " on the sound kernel";
    Defects set;
    set.add(*defect);
    Fixture faulty{set};
    EXPECT_EQ(row.observe(faulty), row.faulty) << row.defect << ": " << defect_info(*defect).description;
  }
}

// Besides uniqueness and one-line descriptions, each entry must round-trip through defect_by_name.
// The entry count must equal Defect::count_.
TEST(Catalogue, NamesAreUniqueAndEachDefectIsListedOnce) {
  std::set<std::string_view> names;
  for (const DefectInfo& info : defect_catalogue()) {
    EXPECT_TRUE(names.insert(info.name).second) << info.name;
    EXPECT_EQ(info.description.find('\n'), std::string_view::npos) << info.name;
    EXPECT_EQ(defect_by_name(info.name), info.defect);
    EXPECT_EQ(info.catchers.empty(), !info.gap.empty()) << info.name << ": a gap says why, a caught defect is no gap";
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(Defect::count_));
  // A single unknown name makes the whole list throw, even when the others are known.
  EXPECT_THROW(defects_from_names({"revoke-ignored", "no-such-defect"}), std::invalid_argument);
  Defects two = defects_from_names({"revoke-ignored", "umip-off"});
  EXPECT_TRUE(two.has(Defect::revoke_ignored) && two.has(Defect::umip_off) && !two.has(Defect::clock_stopped));
}

// A defect's entry says where it is carried out, the kernel model or the
// platform: it switches fault settings there and nowhere else, none left
// sound and no two defects alike.
TEST(Catalogue, EachDefectSwitchesSettingsOfItsOwn) {
  // Each defect's pair of model and platform settings is compared with every earlier entry's, so
  // no two defects switch the same settings. in_model decides which of the two sides must differ
  // from the defaults.
  std::vector<std::pair<std::string_view, std::pair<ModelFaults, PlatformFaults>>> seen;
  for (const DefectInfo& info : defect_catalogue()) {
    Defects one;
    one.add(info.defect);
    const auto faults = std::make_pair(model_faults(one), platform_faults(one));
    EXPECT_EQ(faults.first == ModelFaults{}, !info.in_model) << info.name << ": the model's settings";
    EXPECT_EQ(faults.second == PlatformFaults{}, info.in_model) << info.name << ": the platform's settings";
    for (const auto& [other, settings] : seen) EXPECT_NE(faults, settings) << info.name << " is " << other;
    seen.emplace_back(info.name, faults);
  }
  // A defect carried out in the model gets no platform hooks; umip-off, a platform defect, does.
  EXPECT_EQ(platform_hooks(defects_from_names({"revoke-ignored"})), nullptr) << "hooks for a sound platform";
  EXPECT_NE(platform_hooks(defects_from_names({"umip-off"})), nullptr);
}

// Whether a backend can run a defect is the list's to say: the backends an
// entry names exist, and a backend not among them is refused. Today every
// backend runs every defect.
TEST(Catalogue, ABackendRunsOnlyTheDefectsItCanCarryOut) {
  // Every backend an entry names must appear in runner_backends(), and check_backend must accept
  // the set of all defects on each known backend.
  const std::vector<std::string>& known = runner_backends();
  Defects all;
  for (const DefectInfo& info : defect_catalogue()) {
    all.add(info.defect);
    for (std::string_view backend : info.backends)
      EXPECT_NE(std::find(known.begin(), known.end(), backend), known.end()) << info.name << ": " << backend;
  }
  for (const std::string& backend : known) EXPECT_NO_THROW(check_backend(all, backend)) << backend;
  // Only backends is set; the call below must refuse "trap" because "ptrace" is the only backend
  // named.
  const DefectInfo ptrace_only{.backends = {"ptrace"}};
  EXPECT_TRUE(ptrace_only.runs_under("ptrace"));
  EXPECT_FALSE(ptrace_only.runs_under("trap"));
}

}  // namespace
}  // namespace sim
