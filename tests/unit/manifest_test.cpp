// Boot manifests and the verdict on each program.
#include <gtest/gtest.h>

#include "model/kernel.hpp"
#include "judge/manifest.hpp"
#include "judge/verdict.hpp"

namespace {

using namespace sim;

// Builds a finished process with just the fields the judge reads: pid, console text and end. The
// name is fixed, and pid defaults to 6, which the {pid} tests below rely on.
Process ended_with(std::string console, End end, u64 pid = 6) {
  Process process;
  process.pid = pid;
  process.name = "p";
  process.console = std::move(console);
  process.end = std::move(end);
  return process;
}

// Per-program settings start from the caller's defaults, not from the manifest's top-level limit.
// flutter omits time_limit_seconds and gets 5 from the defaults although the manifest says 20,
// while cliff-scout's own 2 overrides both. An entry with no "expect" leaves an empty optional and
// the ordinary profile.
TEST(Manifest, ReadsEntriesWithDefaultsAndSettings) {
  ProgramSettings defaults;
  defaults.time_limit_seconds = 5;
  Manifest manifest = parse_manifest(R"({"time_limit_seconds": 20, "programs": [
      {"program": "flutter", "profile": "service", "service": true,
       "expect": {"console": "FLUTTER-START\n", "end": "exit 0", "calls": {"yield_now": 1}}},
      {"program": "cliff-scout", "stack_pages": 1, "guard": false, "umip": false, "time_limit_seconds": 2,
       "expect": {"lines": ["CLIFF-START page_base=[0-9]+"], "end": "page fault at 0x6fffffffe000"}},
      {"program": "/tmp/x/hostile"}]})",
                                     defaults);
  EXPECT_EQ(manifest.time_limit_seconds, 20);
  ASSERT_EQ(manifest.programs.size(), 3u);
  const ProgramEntry& flutter = manifest.programs[0];
  EXPECT_EQ(flutter.profile, Profile::service);
  EXPECT_TRUE(flutter.service);
  EXPECT_EQ(flutter.settings.time_limit_seconds, 5);
  EXPECT_EQ(flutter.expect->calls.at("yield_now"), 1u);
  const ProgramEntry& cliff = manifest.programs[1];
  EXPECT_EQ(cliff.settings.stack_pages, 1u);
  EXPECT_FALSE(cliff.settings.guard);
  EXPECT_FALSE(cliff.settings.umip);
  EXPECT_EQ(cliff.settings.time_limit_seconds, 2);
  // The address written in hexadecimal in the end text is kept as the expected end's value; a
  // plain "page fault", as the next test shows, matches any address.
  EXPECT_EQ(cliff.expect->end->value, std::optional<u64>(0x6fffffffe000));
  EXPECT_FALSE(manifest.programs[2].expect);
  EXPECT_EQ(manifest.programs[2].profile, Profile::ordinary);
}

// Each text breaks one rule: a misspelled key, a profile that is refused, an empty program path,
// zero stack pages, a negative limit, an unknown end, a regex that does not compile, console and
// lines given together, an unknown call name, programs that is not an array, and a misspelled
// top-level key. parse_manifest must throw ManifestError for every one.
TEST(Manifest, RefusesMalformedEntries) {
  const char* const bad[] = {
      R"({"programs": [{"program": "flutter", "profil": "service"}]})",
      R"({"programs": [{"program": "flutter", "profile": "root"}]})",
      R"({"programs": [{"program": "flutter", "profile": "child"}]})",
      R"({"programs": [{"program": ""}]})",
      R"({"programs": [{"program": "flutter", "stack_pages": 0}]})",
      R"({"programs": [{"program": "flutter", "time_limit_seconds": -1}]})",
      R"({"programs": [{"program": "flutter", "expect": {"end": "exploded"}}]})",
      R"({"programs": [{"program": "flutter", "expect": {"lines": ["("]}}]})",
      R"({"programs": [{"program": "flutter", "expect": {"console": "", "lines": ["x"]}}]})",
      R"({"programs": [{"program": "flutter", "expect": {"calls": {"fly": 1}}}]})",
      R"({"programs": {}})",
      R"({"program": []})",
  };
  // Streaming the text into the failure message names the input that parsed when it should not
  // have.
  for (const char* text : bad) EXPECT_THROW(parse_manifest(text), ManifestError) << text;
}

// Each row parses an end text and checks it against one concrete end. An address in the text
// narrows a page fault to that exact address. A cpu-fault name must equal the fault's label, so
// "debug fault" does not match a breakpoint. "running" matches a stopped program but not one
// killed at the time limit.
TEST(Manifest, EndsParseAndMatch) {
  struct Row {
    const char* text;
    End end;
    bool matches;
  };
  const Row rows[] = {
      {"exit 0", End::exited(0), true},
      {"exit 0", End::exited(1), false},
      {"page fault", End::page_fault(0x1234), true},
      {"page fault at 0x10", End::page_fault(0x10), true},
      {"page fault at 0x10", End::page_fault(0x11), false},
      {"general-protection fault", End::gp_fault(), true},
      {"general-protection fault", End::page_fault(0), false},
      {"invalid-opcode fault", End{End::Kind::cpu_fault, 0, "invalid-opcode"}, true},
      {"debug fault", End{End::Kind::cpu_fault, 0, "breakpoint"}, false},
      {"killed at time limit", End{End::Kind::time_limit, 0, {}}, true},
      {"running", End{End::Kind::stopped, 0, {}}, true},
      {"running", End{End::Kind::time_limit, 0, {}}, false},
  };
  for (const Row& row : rows) {
    auto expected = ExpectedEnd::parse(row.text);
    ASSERT_TRUE(expected) << row.text;
    EXPECT_EQ(expected->matches(row.end), row.matches) << row.text << " vs " << row.end.describe();
  }
  // Malformed end text yields an empty optional rather than an exception: a missing, negative or
  // non-numeric exit code, an empty or non-hex address, and fault names the parser does not know.
  for (const char* bad : {"exit", "exit -1", "exit 1x", "page fault at ", "page fault at 0xZZ", "crashed", "fault", "odd fault"})
    EXPECT_FALSE(ExpectedEnd::parse(bad)) << bad;
}

// {pid} in an expected console is replaced by the process's pid (6 here) before an exact
// comparison. A mismatch is reported per line with the actual and expected text. A wrong end alone
// gives exactly one problem of the form "ended X, expected Y".
TEST(Verdict, ExactConsoleWithPidAndTheEnd) {
  Expectation expect;
  expect.console = "WHIRL-BOUNDED-OK pid={pid}\n";
  expect.end = ExpectedEnd::parse("exit 0");
  EXPECT_TRUE(judge(expect, ended_with("WHIRL-BOUNDED-OK pid=6\n", End::exited(0))).ok);

  Verdict wrong_pid = judge(expect, ended_with("WHIRL-BOUNDED-OK pid=7\n", End::exited(0)));
  ASSERT_EQ(wrong_pid.problems.size(), 1u);
  EXPECT_EQ(wrong_pid.problems[0],
            "console line 1 is \"WHIRL-BOUNDED-OK pid=7\", expected \"WHIRL-BOUNDED-OK pid=6\"");

  // The exact comparison includes the final newline, so a last line without one fails, as do an
  // extra line and an empty console.
  EXPECT_FALSE(judge(expect, ended_with("WHIRL-BOUNDED-OK pid=6", End::exited(0))).ok);  // no "\n"
  EXPECT_FALSE(judge(expect, ended_with("WHIRL-BOUNDED-OK pid=6\nmore\n", End::exited(0))).ok);
  EXPECT_FALSE(judge(expect, ended_with("", End::exited(0))).ok);
  Verdict wrong_end = judge(expect, ended_with("WHIRL-BOUNDED-OK pid=6\n", End::exited(2)));
  ASSERT_EQ(wrong_end.problems.size(), 1u);
  EXPECT_EQ(wrong_end.problems[0], "ended exit 2, expected exit 0");
}

// Each entry in lines is a regex checked against the console line at the same position, and case
// counts: uppercase hex fails [0-9a-f], and eight hex digits fail {16}. Call counts are named in
// the expectation but stored per call number; one call under number 1 satisfies "exit". Clearing
// the counts gives a single problem stating the count made and the count expected.
TEST(Verdict, LinePatternsAndCallCounts) {
  Expectation expect;
  expect.lines.emplace_back("ARMOR-SCOUT-SGDT");
  expect.lines.emplace_back("ARMOR-LEAK-SGDT base=[0-9a-f]{16}");
  expect.calls["exit"] = 1;
  Process good = ended_with("ARMOR-SCOUT-SGDT\nARMOR-LEAK-SGDT base=fffffffffffe0000\n", End::exited(1));
  good.calls_by_number[1] = 1;
  EXPECT_TRUE(judge(expect, good).ok);
  Process upper = good;
  upper.console = "ARMOR-SCOUT-SGDT\nARMOR-LEAK-SGDT base=FFFFFFFFFFFE0000\n";
  EXPECT_FALSE(judge(expect, upper).ok);
  Process short_base = good;
  short_base.console = "ARMOR-SCOUT-SGDT\nARMOR-LEAK-SGDT base=fffe0000\n";
  EXPECT_FALSE(judge(expect, short_base).ok);
  Process no_exit = good;
  no_exit.calls_by_number.clear();
  Verdict verdict = judge(expect, no_exit);
  ASSERT_EQ(verdict.problems.size(), 1u);
  EXPECT_EQ(verdict.problems[0], "made 0 exit calls, expected 1");
}

// console_holds checks only the console and can be asked while the process still has a default
// End. The full judge with the expected end "running" then accepts a stopped process but rejects
// one ended by the time limit.
TEST(Verdict, ARunningProgramHoldsOnceItsConsoleDoes) {
  Expectation expect;
  expect.console = "";
  expect.end = ExpectedEnd::parse("running");
  Process treadmill = ended_with("", End{});
  EXPECT_TRUE(console_holds(expect, treadmill));
  treadmill.end = End{End::Kind::stopped, 0, {}};
  EXPECT_TRUE(judge(expect, treadmill).ok);
  treadmill.end = End{End::Kind::time_limit, 0, {}};
  EXPECT_FALSE(judge(expect, treadmill).ok);
}

// The "then" pattern covers every console line after the listed ones. Here the console needs at
// least the READY and one ALIVE line, each further line must match then, and an unterminated last
// line fails.
TEST(Verdict, FurtherLinesMayMatchTheThenPattern) {
  Manifest manifest = parse_manifest(R"({"programs": [{"program": "metronome", "expect":
      {"lines": ["METRONOME-READY", "METRONOME-ALIVE tick=[0-9]+"], "then": "METRONOME-ALIVE tick=[0-9]+"}}]})");
  const Expectation& expect = *manifest.programs[0].expect;
  // Wraps the text in a process with a default End, so only the console is in question.
  auto console = [&](const std::string& text) { return console_holds(expect, ended_with(text, End{})); };
  EXPECT_FALSE(console("METRONOME-READY\n"));
  EXPECT_TRUE(console("METRONOME-READY\nMETRONOME-ALIVE tick=200\n"));
  EXPECT_TRUE(console("METRONOME-READY\nMETRONOME-ALIVE tick=200\nMETRONOME-ALIVE tick=400\nMETRONOME-ALIVE tick=600\n"));
  EXPECT_FALSE(console("METRONOME-READY\nMETRONOME-ALIVE tick=200\nMETRONOME-SERVED n=1\n"));
  EXPECT_FALSE(console("METRONOME-READY\nMETRONOME-ALIVE tick=200\nMETRONOME-ALIVE tick=400"));
}

}  // namespace

namespace {

// A line of a mebibyte against patterns that a backtracking matcher takes
// one stack frame per character for: judged, not a crash.
TEST(Verdict, AMebibyteLineIsJudged) {
  const std::string line(std::size_t{1} << 20, 'a');
  Expectation expect;
  expect.lines.emplace_back("(a|b)*");
  EXPECT_TRUE(judge(expect, ended_with(line + "\n", End::exited(0))).ok);
  Expectation nested;
  nested.lines.emplace_back("(a*)*b");
  // (a*)*b can never match a line of only a's. The verdict must therefore hold exactly one
  // ordinary problem, which quotes the line from its start.
  Verdict verdict = judge(nested, ended_with(line + "\n", End::exited(0)));
  ASSERT_EQ(verdict.problems.size(), 1u);
  EXPECT_TRUE(verdict.problems[0].starts_with("console line 1 is \"aaaa")) << verdict.problems[0];
}

TEST(Verdict, PidPatternsStayLiteralForEveryPid) {
  Expectation expect;
  expect.lines.emplace_back("WHIRL pid={pid}");
  expect.lines.emplace_back("x{pid}");  // digits, never a repetition count
  EXPECT_TRUE(judge(expect, ended_with("WHIRL pid=6\nx6\n", End::exited(0), 6)).ok);
  EXPECT_TRUE(judge(expect, ended_with("WHIRL pid=12\nx12\n", End::exited(0), 12)).ok);
  EXPECT_FALSE(judge(expect, ended_with("WHIRL pid=6\nx6\n", End::exited(0), 12)).ok);
  // Had {pid} become a repetition count, x{6} would accept xxxxxx; the failure shows the pid went
  // in as literal digits.
  EXPECT_FALSE(judge(expect, ended_with("WHIRL pid=6\nxxxxxx\n", End::exited(0), 6)).ok);
  // Bytes that are no UTF-8 match byte for byte.
  Expectation bytes;
  // The dot between the raw bytes 0xff and 0xfe matches the single byte 0x80, so a dot stands for
  // one byte, not one UTF-8 character.
  bytes.lines.emplace_back("\xff.\xfe");
  EXPECT_TRUE(judge(bytes, ended_with("\xff\x80\xfe\n", End::exited(0))).ok);
}

// Each of these is refused at parse time: a look-ahead group, a repetition count of 2000 in then,
// a time limit of 1e300 at the top level or per program, and an address_space_mib of 1.
TEST(Manifest, RefusesPatternsAndLimitsItCannotHold) {
  const char* const bad[] = {
      R"j({"programs": [{"program": "p", "expect": {"lines": ["(?=x)"]}}]})j",  // no look-ahead
      R"({"programs": [{"program": "p", "expect": {"then": "a{2000}"}}]})",
      R"({"time_limit_seconds": 1e300, "programs": []})",
      R"({"programs": [{"program": "p", "time_limit_seconds": 1e300}]})",
      R"({"programs": [{"program": "p", "address_space_mib": 1}]})",
  };
  for (const char* text : bad) EXPECT_THROW(parse_manifest(text), ManifestError) << text;
  // One live process a program: no more than may live at once.
  auto listing = [](u64 count) {
    std::string text = R"({"programs": [)";
    // A comma goes before every entry but the first, so the listing stays valid JSON.
    for (u64 i = 0; i < count; ++i) text += std::string(i ? "," : "") + R"({"program": "flutter"})";
    return text + "]}";
  };
  EXPECT_EQ(parse_manifest(listing(kMaxLive)).programs.size(), kMaxLive);
  EXPECT_THROW(parse_manifest(listing(kMaxLive + 1)), ManifestError);
  // "not started" matches an end made by End::not_started that carries a reason text, and
  // describes itself back in the same words.
  auto end = ExpectedEnd::parse("not started");
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->matches(End::not_started("x: not an ELF file")));
  EXPECT_EQ(end->describe(), "not started");
}

}  // namespace
