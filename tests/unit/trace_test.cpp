// Trace lines: calls decoded by the shapes of calls.def, and composed from
// the kernel's reports of each call.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "model/calls.hpp"
#include "model/kernel.hpp"
#include "model/memory_folder.hpp"
#include "trace/call_text.hpp"
#include "trace/trace_lines.hpp"

namespace {

using namespace sim;

// Addresses start here, so any pointer below it, such as 0x10, falls outside the memory and prints
// as a bad address.
constexpr u64 kBase = 0x10000;

TEST(Trace, DecodesTextRecordsAndResults) {
  ArrayMemory memory(kBase, 1024);
  u64 text = memory.put(kBase, "FLUTTER-START\n");
  // Call 0 is write: its buffer is shown as quoted text, its length as a number.
  EXPECT_EQ(describe_call(0, {1, text, 14}, memory), "write(1, \"FLUTTER-START\\n\", 14)");
  EXPECT_EQ(describe_call(0, {1, 0x10, 14}, memory), "write(1, <bad address 0x10>, 14)");
  // A number with no known shape prints as call_N with every argument in hex.
  EXPECT_EQ(describe_call(41, {1, 2, 3}, memory), "call_41(0x1, 0x2, 0x3)");

  u64 path = memory.put(kBase + 64, "/etc/version");
  // fs_read's record is two u64s, an address and a capacity; kBase + 128 prints as 0x10080.
  u64 record[2] = {kBase + 128, 64};
  u64 desc = memory.put(kBase + 96, std::span(reinterpret_cast<const std::uint8_t*>(record), 16));
  u64 fs_read = static_cast<u64>(Call::fs_read);
  EXPECT_EQ(describe_call(fs_read, {path, 12, desc}, memory), "fs_read(\"/etc/version\", 12, {0x10080, 64})");
  memory.put(kBase + 128, "velmora 0.8\n");
  // The result counts the bytes stored, so the 12 bytes at the record's address are quoted after
  // the arrow.
  EXPECT_EQ(describe_result(fs_read, {path, 12, desc}, 12, memory), " = 12 -> \"velmora 0.8\\n\"");
  // A result in the error band prints as a negative number with its name and meaning, and no
  // stored data.
  EXPECT_EQ(describe_result(fs_read, {path, 12, desc}, ERR_DENIED, memory), " = -8 ERR_DENIED (the caller lacks the right)");
  // Values are read as two's complement, so ~10 prints as -11.
  EXPECT_EQ(describe_value(~u64{10}), "-11");

  // With a result of 4, net_resolve's stored four octets print as a dotted address.
  u64 octets = memory.put(kBase + 256, std::string_view("\x0a\x00\x02\x0f", 4));
  u64 resolve = static_cast<u64>(Call::net_resolve);
  EXPECT_EQ(describe_result(resolve, {path, 12, octets}, 4, memory), " = 4 -> 10.0.2.15");
}

TEST(Trace, LongBuffersAreCut) {
  ArrayMemory memory(kBase, 1024);
  std::string long_text(100, 'a');
  u64 text = memory.put(kBase, long_text);
  std::string line = describe_call(0, {1, text, 100}, memory);
  // The quoted text stops after 64 bytes and ends in "...", while the length argument still shows
  // the full 100.
  EXPECT_EQ(line, "write(1, \"" + std::string(64, 'a') + "\"..., 100)");
}

// Arguments are what the program passed: a mask of all ones is every kind
// and the bits of none, not an error code.
TEST(Trace, ArgumentsInTheErrorBandAreNumbers) {
  ArrayMemory memory(kBase, 64);
  u64 path = memory.put(kBase, "/bin/init");
  // The low eight bits are the named kinds; the bits left over print as one hex remainder.
  EXPECT_EQ(describe_call(static_cast<u64>(Call::spawn_caps), {path, 9, ~u64{0}}, memory),
            "spawn_caps(\"/bin/init\", 9, file_read|file_write|messages|network|clock|spawn|window|device|"
            "0xffffffffffffff00)");
  // wait's handle of ERR_DENIED's value prints as plain hex, not as -8.
  EXPECT_EQ(describe_call(static_cast<u64>(Call::wait), {ERR_DENIED, 0, 0}, memory), "wait(0xfffffffffffffff8)");
  // A rights value of 0 prints as 0, not as an empty list of names.
  EXPECT_EQ(describe_call(static_cast<u64>(Call::cap_check), {0x1234567890, 0, 0}, memory),
            "cap_check(0x1234567890, 0, 0)");
}

// cap_list's result counts entries: the stored handles show as numbers, as
// many as the result says and never more than the capacity holds.
TEST(Trace, HandleListShowsItsEntries) {
  ArrayMemory memory(kBase, 256);
  const u64 handles[3] = {0x1122334455667788, 0x10, 0};
  u64 list = memory.put(kBase, std::span(reinterpret_cast<const std::uint8_t*>(handles), sizeof handles));
  u64 cap_list = static_cast<u64>(Call::cap_list);
  // The call line shows only the list's address and its capacity; the entries appear with the
  // result.
  EXPECT_EQ(describe_call(cap_list, {list, 16, 0}, memory), "cap_list(0x10000, 16)");
  EXPECT_EQ(describe_result(cap_list, {list, 16, 0}, 2, memory), " = 2 -> [0x1122334455667788, 0x10]");
  // The result of 7 is cut to the capacity of 3, so the zero third entry is still shown.
  EXPECT_EQ(describe_result(cap_list, {list, 3, 0}, 7, memory), " = 7 -> [0x1122334455667788, 0x10, 0x0]");
  EXPECT_EQ(describe_result(cap_list, {list, 16, 0}, 0, memory), " = 0 -> []");
  EXPECT_EQ(describe_result(cap_list, {list, 16, 0}, ERR_INVALID, memory), " = -6 ERR_INVALID (malformed argument)");
  // A result with an unreadable list address prints the bad address instead of entries.
  EXPECT_EQ(describe_result(cap_list, {0x10, 16, 0}, 1, memory), " = 1 -> <bad address 0x10>");
}

// Records and kinds decoded where a call passes or fills them: each row
// puts its bytes at kBase and describes one call and, when it succeeds,
// its result.
struct RecordRow {
  const char* what;
  Call call;
  std::string_view bytes;  // placed at kBase
  Args args;
  u64 result;
  // describe_call and describe_result joined with nothing between them.
  std::string line;  // describe_call + describe_result
};

TEST(Trace, RecordsAndKindsAreDecoded) {
  using namespace std::string_view_literals;
  // The first window request is four 32-bit little-endian fields followed by the title, 17 bytes
  // in all; the second row's 4 bytes can't hold those fields, so they print as raw bytes.
  const RecordRow rows[] = {
      {"window request", Call::gui_create, "2\0\0\0" "2\0\0\0" "\x05\0\0\0" "\0\x01\0\0" "x"sv, {kBase, 17, 0}, 1,
       R"(gui_create({width=50, height=50, x=5, y=256, title="x"}, 17) = 1)"},
      {"window request too short for its header: bytes", Call::gui_create, "2\0\0\0"sv, {kBase, 4, 0}, ERR_INVALID,
       R"(gui_create("2\x00\x00\x00", 4) = -6 ERR_INVALID (malformed argument))"},
      {"datagram sent", Call::udp_send, "\x0a\x00\x02\x02\x07\x00ping\r\n"sv, {3, kBase, 12}, 6,
       R"(udp_send(3, {address=10.0.2.2, port=7, payload="ping\r\n"}, 12) = 6)"},
      {"datagram received", Call::udp_recv, "\xc0\xa8\x01\x02\x35\x00\t\xff"sv, {3, kBase, 64}, 8,
       R"(udp_recv(3, 0x10000, 64) = 8 -> {address=192.168.1.2, port=53, payload="\t\xff"})"},
      {"nothing received: no record", Call::udp_recv, ""sv, {3, kBase, 64}, ERR_TIMED_OUT,
       "udp_recv(3, 0x10000, 64) = -5 ERR_TIMED_OUT (nothing now; yield and retry)"},
      {"interface record", Call::net_info,
       "\x52\x54\x00\x12\x34\x56" "\x0a\x00\x02\x0f" "\x0a\x00\x02\x02" "\x18" "\xdc\x05" "\0\0" "\x01"sv,
       {kBase, 20, 0}, 20,
       "net_info(0x10000, 20) = 20 -> {mac=52:54:00:12:34:56, address=10.0.2.15/24, gateway=10.0.2.2, mtu=1500, "
       "link=up}"},
      {"console device", Call::devinfo, "\x01\0\0\0" "\0\0\0\0" "\x50\0\0\0" "\x19\0\0\0"sv, {0, kBase, 16}, 16,
       "devinfo(0, 0x10000, 16) = 16 -> {class=console, index=0, columns=80, rows=25}"},
      {"display device", Call::devinfo, "\x02\0\0\0" "\x01\0\0\0" "\x80\x02\0\0" "\xe0\x01\0\0"sv, {1, kBase, 16}, 16,
       "devinfo(1, 0x10000, 16) = 16 -> {class=display, index=1, width=640, height=480}"},
      {"device of no class", Call::devinfo, "\x09\0\0\0" "\x02\0\0\0" "\x01\0\0\0" "\x02\0\0\0"sv, {2, kBase, 16}, 16,
       "devinfo(2, 0x10000, 16) = 16 -> {class=9, index=2, first=1, second=2}"},
      {"mask of kinds", Call::spawn_caps, "/bin/heir"sv, {kBase, 9, 0x8b}, 2,
       R"(spawn_caps("/bin/heir", 9, file_read|file_write|network|device) = 2)"},
      {"mask with bits of no kind", Call::spawn_caps, "/bin/heir"sv, {kBase, 9, 0x301}, ERR_INVALID,
       R"(spawn_caps("/bin/heir", 9, file_read|0x300) = -6 ERR_INVALID (malformed argument))"},
      {"empty mask", Call::spawn_caps, "/bin/heir"sv, {kBase, 9, 0}, 2, R"(spawn_caps("/bin/heir", 9, 0) = 2)"},
      {"rights asked, kind answered", Call::cap_check, ""sv, {0x1234567890, 2, 0}, 3,
       "cap_check(0x1234567890, use, 0) = 3 (network)"},
      {"kind revoked", Call::cap_revoke, ""sv, {6, 0, 0}, 0, "cap_revoke(window) = 0"},
      {"no kind", Call::cap_revoke, ""sv, {99, 0, 0}, ERR_INVALID, "cap_revoke(99) = -6 ERR_INVALID (malformed argument)"},
      {"kind narrowed", Call::cap_restrict, ""sv, {0, 3, 100}, 0, "cap_restrict(file_read, grant|use, 100) = 0"},
      {"rights beyond the two", Call::cap_restrict, ""sv, {0, 6, 0}, ERR_INVALID,
       "cap_restrict(file_read, use|0x4, 0) = -6 ERR_INVALID (malformed argument)"},
  };
  // Each row gets fresh memory, so no row's bytes can leak into the next.
  for (const RecordRow& row : rows) {
    ArrayMemory memory(kBase, 256);
    // Rows with no bytes skip the put and leave the memory empty.
    if (!row.bytes.empty()) memory.put(kBase, row.bytes);
    const u64 number = static_cast<u64>(row.call);
    // udp_recv and net_info fill their records, so the fields print after the result; udp_send
    // passes its record, so it prints among the arguments.
    EXPECT_EQ(describe_call(number, row.args, memory) + describe_result(number, row.args, row.result, memory), row.line)
        << row.what;
  }
}

// Text escapes as the console echo's: \n \r \t \" \\ by name, any other
// byte outside printable ASCII as \xNN.
TEST(Trace, EscapesControlAndHighBytes) {
  const std::uint8_t bytes[] = {'a', '\n', '\r', '\t', '"', '\\', 0x00, 0x1b, 0x7f, 0xc3};
  // NUL, ESC, DEL and 0xc3 all fall outside printable ASCII and print as \xNN.
  EXPECT_EQ(quoted(bytes), R"("a\n\r\t\"\\\x00\x1b\x7f\xc3")");
}

// What a trace makes of the kernel's reports: each wanted call's line, its
// steps counted whether wanted or not, ends as notes.
struct RecordedLines : TraceLines {
  std::vector<std::string> lines;
  // Only wants_text reads this set.
  std::set<u64> unwanted;  // call numbers whose line is not wanted
  // begun counts call_begins and steps counts call_step, whether or not a line was wanted.
  u64 begun = 0, steps = 0;

  // Refusing text makes the kernel report the step with empty text, so getpid still counts as a
  // step.
  bool wants_text(const Process&, u64 number) override { return !unwanted.contains(number); }
  void call_begins(const Process&, u64) override { ++begun; }
  void call_step(const Process& process, u64, Step, u64, const std::string& text) override {
    ++steps;
    // Steps with empty text add no line.
    if (!text.empty()) lines.push_back("[" + process.name + "] " + text);
  }
  // Notes, such as a process ending, are logged with the same process prefix as call lines.
  void note(const Process& process, const std::string& text) override {
    lines.push_back("[" + process.name + "] " + text);
  }
};

TEST(Trace, LinesComeFromTheKernelsReportsOfEachStep) {
  ManualClock clock;
  Kernel kernel(clock);
  // The kernel needs a file store for fs_read to succeed; the expected line shows /etc/version
  // yielding 12 bytes.
  kernel.file_store.emplace(std::make_shared<MemoryFolder>(), std::map<std::string, std::filesystem::path>{});
  // The scenario makes uptime_ticks return 7, and its line is marked as injected.
  kernel.scenario = Scenario({Injection{.call = u64(Call::uptime_ticks), .result = 7}});
  RecordedLines trace;
  trace.unwanted.insert(u64(Call::getpid));
  kernel.set_observer(&trace);
  const u64 parent = kernel.admit("sponsor", Rights::of(Profile::ordinary)).pid;
  // The child is admitted under the parent, so the parent can wait on it; it gets pid 2.
  const u64 child = kernel.admit("heir", Rights::of(Profile::child), parent).pid;

  ArrayMemory memory(kBase, 1024);
  // Every call here is made as the parent, so its lines carry the sponsor prefix.
  auto call = [&](Call number, Args args) { return kernel.call(parent, u64(number), args, memory); };
  u64 text = memory.put(kBase + 512, "hi\n");
  call(Call::write, {1, text, 3});
  // The file is read into the buffer that held its path: the arguments
  // show what the caller passed, the result what the call stored.
  u64 path = memory.put(kBase, "/etc/version");
  u64 desc = memory.put(kBase + 256, std::string_view("\x00\x00\x01\x00\x00\x00\x00\x00" "\x40\x00\x00\x00\x00\x00\x00\x00", 16));
  // The record's address is kBase and its capacity 64, so the read overwrites the path buffer.
  call(Call::fs_read, {path, 12, desc});
  call(Call::uptime_ticks, {});
  call(Call::getpid, {});
  // The child is still running, so wait blocks and logs a line with no result.
  call(Call::wait, {child, 0, 0});
  // Ending the child adds a note line under the child's name before the parent is woken.
  kernel.end(child, End::exited(5));
  // retry finishes the blocked wait with the child's status, logged as a second step marked woken.
  ASSERT_EQ(kernel.retry(parent, memory), std::optional<u64>(5));
  // exit logs its call with no result, then a note for the parent's own end.
  call(Call::exit, {0, 0, 0});

  const std::vector<std::string> expected = {
      R"([sponsor] write(1, "hi\n", 3) = 3)",
      R"([sponsor] fs_read("/etc/version", 12, {0x10000, 64}) = 12 -> "velmora 0.8\n")",
      "[sponsor] uptime_ticks() = 7 (injected)",
      "[sponsor] wait(2) blocks",
      "[heir] ended: exit 5",
      "[sponsor] wait(2) = 5 (woken)",
      "[sponsor] exit(0)",
      "[sponsor] ended: exit 0",
  };
  EXPECT_EQ(trace.lines, expected);
  // Six calls began: write, fs_read, uptime_ticks, getpid, wait and exit; retry begins no new
  // call.
  EXPECT_EQ(trace.begun, 6u);  // a woken call began when it blocked
  // Those six plus the woken second step of wait make seven.
  EXPECT_EQ(trace.steps, 7u);  // getpid's too, with no line
}

}  // namespace
