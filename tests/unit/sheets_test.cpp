// Program sheets: what a sheet may say and what is refused, naming the
// sheet and the field; the boot expectations and signs that come from a
// sheet; and the system's own sheets as the build compiled them in.
#include <gtest/gtest.h>

#include <algorithm>

#include "judge/manifest.hpp"
#include "judge/verdict.hpp"
#include "programs/sheets.hpp"

namespace {

using namespace sim;
using json = nlohmann::json;

// A small sheet: the fields a case leaves out come from here.
json base() {
  // Line K has a pattern for any run and a separate "sound" form, M is a platform line, and F is a
  // plain pattern with alternatives; outcomes and expect name lines by letter.
  return json::parse(R"j({
    "about": "a probe", "facility": "store",
    "lines": {
      "A": "PROBE-START",
      "K": {"pattern": "PROBE-OK pid={u64} at=10\\.0\\.2\\.[0-9]+", "sound": "PROBE-OK pid={pid} at=10\\.0\\.2\\.15"},
      "M": {"pattern": "PROBE-MAPPED", "platform": true},
      "F": "PROBE-FAILED step=(one|two)"
    },
    "outcomes": [{"letters": "AK", "end": "exit 0"}, {"letters": "AF", "end": ["exit 1", "exit 2"]}],
    "expect": {"letters": "AK", "end": "exit 0"}
  })j");
}

// Every sheet is read under the program name "probe", which is why each error must start with
// "user/probe/sheet.json: ".
Sheet sheet_of(const json& document) { return parse_sheet("probe", document.dump()); }

TEST(Sheet, RefusesWhatItCannotUseNamingTheField) {
  struct Row {
    const char* change;  // merged into the base sheet (null removes a key)
    const char* says;
  };
  // Each change is a JSON merge patch on the base, so a null removes a key and an object merges
  // into the one already there.
  const Row rows[] = {
      {R"({"abuot": "x"})", "unknown key \"abuot\""},
      {R"({"about": null})", "no \"about\""},
      {R"({"facility": "disk"})", "unknown facility \"disk\""},
      {R"({"lines": {"AB": "X"}})", "one printable character, not \"AB\""},
      {R"({"lines": {"A": "PROBE-("}})", "\"lines.A\" is no pattern"},
      {R"({"lines": {"A": {"sound": "X"}}})", "\"lines.A\" needs a \"pattern\""},
      {R"({"outcomes": [{"letters": "A", "end": "exploded"}]})", "\"outcomes[0].end\": unknown end"},
      {R"({"outcomes": [{"letters": "A"}]})", "needs \"letters\" and \"end\""},
      {R"({"expect": {"letters": "AZ", "end": "exit 0"}})", "\"expect.letters\": no line 'Z'"},
      {R"({"expect": {"letters": "A", "console": "PROBE-START\n", "end": "exit 0"}})", "either \"letters\" or \"console\""},
      {R"({"expect": {"end": null}})", "\"expect\" needs an \"end\""},
      {R"({"expect": {"letters": "A", "end": "exit 0", "calls": {"fly": 1}}})", "no call named \"fly\""},
      {R"({"expect": {"letters": null, "console": "", "then": "A"}})", "\"then\" goes with \"letters\""},
      {R"({"after_restart": {"letters": "A", "end": "exit 0"}})", "only in the letters, as many of them"},
      {R"({"check": "counts"})", "no check named \"counts\""},
      {R"({"signs": {"s": {"letters": "Q"}}})", "\"signs.s.letters\": no line 'Q'"},
      {R"({"signs": {"s": {"letters": "F", "pattern": "X"}}})", "either \"letters\" or \"pattern\""},
      {R"({"signs": {"s": {"letters": "F", "at_least": 2, "at_most": 3}}})", "one of \"at_least\", \"exactly\""},
      {R"({"boot": {"profile": "ordinary"}})", "\"boot.order\" must be a whole number"},
      {R"({"boot": {"order": 5, "profile": "root"}})", "\"boot\": manifest entry 1 (sheet): unknown profile"},
      {R"({"boot": {"order": 5}, "started_by": {"program": "p", "mask": "0x15"}})", "started by no parent"},
      {R"({"started_by": {"program": "p", "mask": "fifteen"}})", "\"started_by.mask\" must be a number"},
  };
  // Each patched sheet must be refused with a SheetError that starts with the sheet's path and
  // contains the expected text, which mostly names the field concerned.
  for (const Row& row : rows) {
    json document = base();
    // merge_patch recurses into objects, so {"lines": {"AB": "X"}} adds a line beside A, K, M and
    // F rather than replacing them.
    document.merge_patch(json::parse(row.change));
    try {
      sheet_of(document);
      ADD_FAILURE() << row.change << ": read";
    } catch (const SheetError& error) {
      const std::string what = error.what();
      EXPECT_TRUE(what.starts_with("user/probe/sheet.json: ")) << what;
      EXPECT_NE(what.find(row.says), std::string::npos) << row.change << ": " << what;
    }
  }
}

// A boot expectation is the letters' sound lines: an exact console when
// each is plain text (escaped punctuation as itself, {pid} kept), else one
// pattern per line; "then" takes the pattern form too.
TEST(Sheet, BootExpectationsComeFromTheLetters) {
  struct Row {
    const char* expect;
    const char* manifest_expect;
  };
  // In the first row A and K are plain text once escapes are dropped, so the manifest gets an
  // exact console, {pid} kept and 10\.0\.2\.15 written as its characters; F holds a group with
  // alternatives, so the second row stays a list of patterns, and "then" keeps K's pattern form.
  const Row rows[] = {
      {R"j({"letters": "AK", "end": "exit 0", "calls": {"msg_send": 3}})j",
       R"j({"console": "PROBE-START\nPROBE-OK pid={pid} at=10.0.2.15\n", "end": "exit 0", "calls": {"msg_send": 3}})j"},
      {R"j({"letters": "AF", "end": "exit 1"})j", R"j({"lines": ["PROBE-START", "PROBE-FAILED step=(one|two)"], "end": "exit 1"})j"},
      {R"j({"letters": "A", "then": "K", "end": "running"})j",
       R"j({"lines": ["PROBE-START"], "then": "PROBE-OK pid={pid} at=10\\.0\\.2\\.15", "end": "running"})j"},
      {R"j({"letters": "", "end": "running", "each_run": true, "gives_up": true})j",
       R"j({"console": "", "end": "running", "each_run": true, "gives_up": true})j"},
      {R"j({"console": "PROBE-START\n", "end": "page fault at 0x10"})j", R"j({"console": "PROBE-START\n", "end": "page fault at 0x10"})j"},
  };
  for (const Row& row : rows) {
    json document = base();
    // Only expect is replaced; the rest of the base sheet stays.
    document["expect"] = json::parse(row.expect);
    Sheet sheet = sheet_of(document);
    // expect_json turns the sheet's expectation into the manifest's form, compared as parsed JSON
    // so key order does not matter.
    EXPECT_EQ(expect_json(sheet, sheet.expect), json::parse(row.manifest_expect)) << row.expect;
  }
}

// A program whose run after a restart differs: the default boot takes either
// run, line by line.
TEST(Sheet, AfterARestartTheDefaultBootTakesEitherRun) {
  // after_restart and expect each name two letters; the refusal table shows that a different count
  // is refused.
  json document = base();
  document["after_restart"] = json::parse(R"j({"letters": "AF", "end": "exit 0"})j");
  document["expect"] = json::parse(R"j({"letters": "AK", "end": "exit 0"})j");
  Sheet sheet = sheet_of(document);
  // Where both runs have the same line it is kept as it is; where they differ, the two sound
  // patterns are joined in one non-capturing group.
  json either = either_expect_json(sheet, sheet.expect, *sheet.after_restart);
  EXPECT_EQ(either, json::parse(R"j({"lines": ["PROBE-START",
      "(?:PROBE-OK pid={pid} at=10\\.0\\.2\\.15|PROBE-FAILED step=(one|two))"], "end": "exit 0"})j"));
  // The joined expectation is read through a real manifest, and a console from either run must
  // satisfy it.
  Manifest manifest = parse_manifest(json{{"programs", {{{"program", "probe"}, {"expect", either}}}}}.dump());
  Process process;
  // Pid 4 is what {pid} must match in the first console.
  process.pid = 4;
  for (const char* console : {"PROBE-START\nPROBE-OK pid=4 at=10.0.2.15\n", "PROBE-START\nPROBE-FAILED step=two\n"}) {
    process.console = console;
    EXPECT_TRUE(console_holds(*manifest.programs[0].expect, process)) << console;
  }
}

// A sign's letters become one pattern for the lines they name; with no count given the sign is
// at_least 1 and last is false.
TEST(Sheet, SignsAreLinePatternsWithCounts) {
  json document = base();
  document["signs"] = json::parse(R"j({
      "failed": {"letters": "F"},
      "started-or-mapped": {"letters": "AM", "exactly": 0, "last": true},
      "step-two": {"pattern": "PROBE-FAILED step=two", "at_most": 2}})j");
  Sheet sheet = sheet_of(document);
  ASSERT_EQ(sheet.signs.size(), 3u);
  const SheetSign* failed = sheet.sign("failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->pattern, "PROBE-FAILED step=(one|two)");
  EXPECT_EQ(failed->count, SheetSign::Count::at_least);
  EXPECT_EQ(failed->times, 1u);
  EXPECT_FALSE(failed->last);
  const SheetSign* either = sheet.sign("started-or-mapped");
  ASSERT_TRUE(either);
  EXPECT_EQ(either->count, SheetSign::Count::exactly);
  EXPECT_EQ(either->times, 0u);
  EXPECT_TRUE(either->last);
  // Two letters make one alternation that must match a whole line, so each line matches but their
  // concatenation does not.
  const LinePattern pattern(either->pattern);
  for (const char* line : {"PROBE-START", "PROBE-MAPPED"}) EXPECT_TRUE(pattern.matches(line, 1)) << line;
  EXPECT_FALSE(pattern.matches("PROBE-STARTPROBE-MAPPED", 1));
  EXPECT_EQ(sheet.sign("step-two")->count, SheetSign::Count::at_most);
  // An unknown sign name gives a null pointer.
  EXPECT_FALSE(sheet.sign("stepped"));
}

// What ties sheets together: each its own place in the boot, peers and
// parents that have sheets.
TEST(Sheets, RefuseWhatTiesThemWrongly) {
  // Builds a sheet text from the base patched by change, so each program's sheet differs only in
  // that field.
  auto with = [](const char* change) {
    json document = base();
    document.merge_patch(json::parse(change));
    return document.dump();
  };
  struct Row {
    std::vector<std::pair<std::string, std::string>> texts;
    const char* says;
  };
  // Two sheets may not share a boot order, and a peer or parent must itself have a sheet; the
  // first error names the later sheet and the one whose order it takes.
  const Row rows[] = {
      {{{"one", with(R"j({"boot": {"order": 5}})j")}, {"two", with(R"j({"boot": {"order": 5}})j")}},
       "user/two/sheet.json: \"boot.order\" 5 is one's too"},
      {{{"one", with(R"j({"peer": "three"})j")}}, "user/one/sheet.json: \"peer\": no sheet of three"},
      {{{"one", with(R"j({"started_by": {"program": "three", "mask": "1"}})j")}},
       "user/one/sheet.json: \"started_by\": no sheet of three"},
  };
  for (const Row& row : rows) {
    try {
      parse_sheets(row.texts);
      ADD_FAILURE() << row.says << ": read";
    } catch (const SheetError& error) {
      EXPECT_NE(std::string(error.what()).find(row.says), std::string::npos) << error.what();
    }
  }
  // Given "two" first with order 5, the result still begins with "one", so its order is neither
  // input order nor boot order.
  EXPECT_EQ(parse_sheets({{"two", with(R"j({"boot": {"order": 5}})j")}, {"one", with(R"j({"boot": {"order": 6}})j")}})
                .front()
                .program,
            "one");
}

// The system's own sheets: the default boot follows their orders, a
// service before the program that talks to it, and keepsake's first and
// later boots are told apart.
TEST(Sheets, TheDefaultBootFollowsTheirOrders) {
  // The compiled-in manifest must list programs in strictly rising boot order, each with its
  // sheet's about text.
  Manifest manifest = parse_manifest(default_manifest_text());
  ASSERT_FALSE(manifest.programs.empty());
  long last = -1;
  std::vector<std::string> started;
  for (const ProgramEntry& entry : manifest.programs) {
    const Sheet* sheet = find_sheet(entry.program);
    ASSERT_TRUE(sheet && sheet->boot) << entry.program;
    EXPECT_LT(last, sheet->boot->order) << entry.program;
    last = sheet->boot->order;
    EXPECT_EQ(manifest.about.at(entry.program), sheet->about);
    // When a program's peer is a booted service, the peer must already appear earlier in the
    // manifest.
    const Sheet* peer = sheet->peer ? find_sheet(*sheet->peer) : nullptr;
    if (peer && peer->boot && peer->boot->service)
      EXPECT_NE(std::find(started.begin(), started.end(), peer->program), started.end())
          << entry.program << " starts before its service " << peer->program;
    started.push_back(entry.program);
  }
  // A sheet with no boot entry must name a parent that starts it.
  for (const Sheet& sheet : all_sheets())
    if (!sheet.boot) EXPECT_TRUE(sheet.started_by) << sheet.program << " is neither booted nor started by a parent";
  // Reads keepsake's expectation from the boot manifest for a store state, as an exact console or
  // else the source of its first line pattern.
  auto keepsake = [](StoreState store) {
    for (const ProgramEntry& entry : parse_manifest(boot_manifest_text(store)).programs)
      if (entry.program == "keepsake")
        return entry.expect->console ? *entry.expect->console : entry.expect->lines.front().source();
    return std::string();
  };
  // A fresh store expects the write line, a kept store the verify line, and either state joins
  // both in one alternation.
  EXPECT_EQ(keepsake(StoreState::fresh), "KEEPSAKE-WROTE bytes=38\n");
  EXPECT_EQ(keepsake(StoreState::kept), "KEEPSAKE-VERIFIED bytes=38\n");
  EXPECT_EQ(keepsake(StoreState::either), "(?:KEEPSAKE-WROTE bytes=38|KEEPSAKE-VERIFIED bytes=38)");
  // find_sign looks up a sign by program and name; an unknown sign or program gives nothing.
  ASSERT_TRUE(find_sign("token-scout", "revoke-ignored"));
  EXPECT_EQ(find_sign("token-scout", "revoke-ignored")->pattern, "TOKEN-REVOKE-IGNORED");
  EXPECT_FALSE(find_sign("token-scout", "revoked"));
  EXPECT_FALSE(find_sign("no-such-program", "revoke-ignored"));
}

}  // namespace
