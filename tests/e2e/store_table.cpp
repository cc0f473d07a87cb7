// The file-store programs under the stand-in kernel: scribe-cycle, keepsake,
// ink-refusal, path-scout, tome-cycle and tome-keep, each on its success path and on
// the answers that catch a faulty kernel. A row uses a real store state
// (files put into the case's data directory, a different profile) where
// that shows the fault; otherwise it injects the answer. An injected answer
// only replaces the result: the store does not carry the call out, so a row
// that needs "the file is gone" injects the later read as well.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "model/calls.hpp"

namespace {

using e2e::Case;
using e2e::DataDir;
using sim::Call;
using sim::Injection;
using sim::Profile;
using sim::u64;

// The nth call of `call` made by program answers result, with bytes placed
// at the start of its buffer when given.
Injection answer(const char* program, Call call, u64 nth, u64 result,
                 std::optional<std::string> bytes = std::nullopt) {
  // Text given for the buffer is turned into e2e::bytes only when present, so a row without bytes
  // injects the result alone.
  return e2e::nth(program, call, nth, result, bytes ? std::optional(e2e::bytes(*bytes)) : std::nullopt);
}

// Store names of [A-Za-z0-9._-] are their own host names.
void put(const DataDir& dir, const std::string& name, const std::string& contents) {
  // Binary mode writes the contents byte for byte, and the default open mode truncates, so putting
  // a name twice leaves only the second contents; the temporary stream closes at the end of the
  // statement, before any program runs.
  std::ofstream(dir / name, std::ios::binary) << contents;
}

// Missing and empty are kept apart: a file that cannot be opened gives no value, while an empty
// file gives an empty string, which file_is needs to tell "expected no file" from "holds \"\"".
std::optional<std::string> contents_of(const DataDir& dir, const std::string& name) {
  std::ifstream in(dir / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Streaming the whole buffer copies every byte, newlines and zero bytes included, with no text
  // conversion.
  text << in.rdbuf();
  return text.str();
}

// Lists the file names in the data directory, leaving out "%lock", so the checks see only what the
// programs stored.
std::vector<std::string> host_names(const DataDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename() != "%lock") names.push_back(entry.path().filename().string());  // the folder's own
  // Directory order is unspecified, so the names are sorted; holds_exactly compares against its
  // list as given, so that list must be sorted too.
  std::sort(names.begin(), names.end());
  return names;
}

// The data directory holds exactly these host files (sorted), nothing left
// behind by a write, a delete or a temporary.
auto holds_exactly(std::vector<std::string> want) {
  // The returned check gives no problems on a match and otherwise one line naming what is there:
  // with "a-first", "notes.txt" and "z-last" present against {"a-first", "z-last"} it reports
  // holds "a-first" "notes.txt" "z-last".
  return [want](const DataDir& dir) {
    std::vector<std::string> got = host_names(dir);
    if (got == want) return std::vector<std::string>{};
    std::string text = "holds";
    for (const std::string& name : got) text += " \"" + name + "\"";
    // Without this an empty directory would be reported as the bare word "holds".
    if (got.empty()) text += " nothing";
    return std::vector<std::string>{text};
  };
}

// The file holds exactly these bytes (nothing: the file must be missing).
auto file_is(std::string name, std::optional<std::string> want) {
  // The expected value is compared as an optional, so a missing file matches only an expectation
  // of no value, and an empty file matches only "".
  return [name, want](const DataDir& dir) {
    std::optional<std::string> got = contents_of(dir, name);
    if (got == want) return std::vector<std::string>{};
    std::string text = name + ": ";
    // On an empty directory, file_is("user-note", ...) reports "user-note: missing" followed by
    // the expected bytes.
    text += got ? "holds \"" + *got + "\"" : "missing";
    text += want ? ", expected \"" + *want + "\"" : ", expected no file";
    return std::vector<std::string>{text};
  };
}

// 17 bytes, the length scribe-cycle reports as created.
const std::string kFirst = "first-contents-v1";
// 34 bytes, the overwrite's length; because it is longer than kFirst, an overwrite that appends
// instead of replacing reads back 17 + 34 = 51 bytes.
const std::string kSecond = "second-contents-which-is-longer-v2";
// 38 bytes, the length keepsake reports; byte 16 starts "ring3", the byte the one-byte-changed row
// alters.
const std::string kPayload = "VELMORA-OS V0.8 ring3 persistent write";

// The whole success console; the byte counts 17 and 34 are the lengths of kFirst and kSecond.
const std::string kScribeOk =
    "SCRIBE-CREATED bytes=17\nSCRIBE-OVERWROTE bytes=34\nSCRIBE-LISTED\nSCRIBE-ERRORS-OK\n"
    "SCRIBE-DELETED\nSCRIBE-OK\n";
// The lines every failure after the overwrite prints first; each row adds "SCRIBE-LISTED" and
// later lines itself, as far as its run gets.
const std::string kScribeUpToListed = "SCRIBE-CREATED bytes=17\nSCRIBE-OVERWROTE bytes=34\n";

// A scribe-cycle row whose listing is answered with `listing` counted as n.
Case listing_row(std::string name, u64 n, std::string listing, std::string console) {
  // The end follows from the console: only a run that reaches "SCRIBE-OK" must exit 0, and every
  // other listing row expects exit 1.
  std::string end = console.ends_with("SCRIBE-OK\n") ? "exit 0" : "exit 1";
  std::optional<std::string> bytes;
  // An empty listing places no bytes, so rows such as "answered 0" inject only the count.
  if (!listing.empty()) bytes = std::move(listing);
  // Only the first fs_list call is injected; the creates, reads and deletes around it go to the
  // real store.
  return {.name = "scribe-cycle: listing " + name,
          .programs = {{.program = "scribe-cycle", .console = std::move(console), .end = std::move(end)}},
          .inject = {answer("scribe-cycle", Call::fs_list, 1, n, std::move(bytes))}};
}

// Success console of ink-refusal under the no_write profile: both changes are refused, and read
// and list are still allowed.
const std::string kInkOk =
    "INKREFUSAL-OK call=fs_write\nINKREFUSAL-OK call=fs_delete\nINKREFUSAL-READ-STILL-ALLOWED\n"
    "INKREFUSAL-LIST-STILL-ALLOWED\nINKREFUSAL-ALL-DENIED\n";


// First line of tome-cycle's console in both its success and later-failure rows; 1300 is
// tome_pattern's length.
const std::string kTomeReadBack = "TOME-READ-BACK bytes=1300\n";
const std::string kTomeOk = kTomeReadBack + "TOME-LISTED names=4\nTOME-OK\n";

// tome-cycle's 1300 bytes: 'a' + i mod 26.
std::string tome_pattern() {
  // 1300 bytes span three 512-byte blocks (512 + 512 + 276), so the writes and reads of this data
  // cross block edges.
  std::string data(1300, '\0');
  // Byte i is 'a' + i mod 26: byte 0 is 'a', byte 25 is 'z' and byte 26 is 'a' again, so every
  // byte is a lowercase letter.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  return data;
}

// The exit status is given per row because each tome-cycle failure step ends with its own code,
// from 1 for the long write to 11 for a deleted name listed again.
Case tome_row(std::string name, std::string console, u64 status, std::vector<Injection> inject) {
  return {.name = "tome-cycle: " + std::move(name),
          .programs = {{.program = "tome-cycle", .console = std::move(console), .end = "exit " + std::to_string(status)}},
          .inject = std::move(inject)};
}

// Fixed rows come first in the braced table; the listing, tome-cycle and tome-keep rows are
// appended after it, some of them built in loops.
std::vector<Case> cases() {
  std::vector<Case> rows = {
      // scribe-cycle -------------------------------------------------------
      {.name = "scribe-cycle: whole life on a fresh store leaves it empty",
       .programs = {{.program = "scribe-cycle", .console = kScribeOk, .end = "exit 0",
                     .calls = {{"fs_write", 5}, {"fs_read", 3}, {"fs_list", 1}, {"fs_delete", 2}}}},
       .check = holds_exactly({})},
      {.name = "scribe-cycle: a longer stale notes.txt is replaced whole, other files stay",
       .programs = {{.program = "scribe-cycle", .console = kScribeOk, .end = "exit 0"}},
       .prepare =
           [](const DataDir& dir) {
             // These names sort before and after notes.txt, and both must survive scribe-cycle's
             // delete of its own file.
             put(dir, "a-first", "1");
             // Sixty bytes is longer than both writes (17 and 34), so a write that kept the old
             // length would leave 'z' bytes after the new contents and fail the read-back.
             put(dir, "notes.txt", std::string(60, 'z'));
             put(dir, "z-last", "2");
           },
       .check = holds_exactly({"a-first", "z-last"})},
      {.name = "scribe-cycle: without the write right the create is denied",
       .programs = {{.program = "scribe-cycle", .console = "SCRIBE-FAILED step=create\n", .end = "exit 1",
                     .profile = Profile::no_write}},
       .check = holds_exactly({})},
      {.name = "scribe-cycle: a short first write (16)",
       .programs = {{.program = "scribe-cycle", .console = "SCRIBE-FAILED step=create\n", .end = "exit 1"}},
       .inject = {answer("scribe-cycle", Call::fs_write, 1, 16)}},
      {.name = "scribe-cycle: read-back of 17 wrong bytes",
       .programs = {{.program = "scribe-cycle", .console = "SCRIBE-FAILED step=read-after-create\n",
                     .end = "exit 1"}},
       .inject = {answer("scribe-cycle", Call::fs_read, 1, 17, "first-contents-v2")}},
      {.name = "scribe-cycle: an overwrite that appends (51 bytes)",
       .programs = {{.program = "scribe-cycle",
                     .console = "SCRIBE-CREATED bytes=17\nSCRIBE-FAILED step=read-after-overwrite\n",
                     .end = "exit 1"}},
       .inject = {answer("scribe-cycle", Call::fs_read, 2, 51, kFirst + kSecond)}},
      {.name = "scribe-cycle: the denied code where the invalid code is expected",
       .programs = {{.program = "scribe-cycle",
                     .console = kScribeUpToListed + "SCRIBE-LISTED\nSCRIBE-FAILED step=write-outside-store\n",
                     .end = "exit 1"}},
       .inject = {answer("scribe-cycle", Call::fs_write, 3, sim::ERR_DENIED)}},
      {.name = "scribe-cycle: a read after the delete that still finds 34 bytes",
       .programs = {{.program = "scribe-cycle",
                     .console = kScribeUpToListed +
                                "SCRIBE-LISTED\nSCRIBE-ERRORS-OK\nSCRIBE-FAILED step=read-after-delete\n",
                     .end = "exit 1"}},
       .inject = {answer("scribe-cycle", Call::fs_read, 3, 34)}},

      // keepsake -----------------------------------------------------------
      {.name = "keepsake: a fresh store gets the note",
       .programs = {{.program = "keepsake", .console = "KEEPSAKE-WROTE bytes=38\n", .end = "exit 0"}},
       .check = file_is("user-note", kPayload)},
      {.name = "keepsake: the note from an earlier run is verified",
       .programs = {{.program = "keepsake", .console = "KEEPSAKE-VERIFIED bytes=38\n", .end = "exit 0",
                     .calls = {{"fs_write", 0}}}},
       .prepare = [](const DataDir& dir) { put(dir, "user-note", kPayload); },
       .check = file_is("user-note", kPayload)},
      {.name = "keepsake: the payload and two bytes more (40) is corrupt and kept",
       .programs = {{.program = "keepsake", .console = "KEEPSAKE-CORRUPT bytes=40\n", .end = "exit 2",
                     .calls = {{"fs_write", 0}}}},
       .prepare = [](const DataDir& dir) { put(dir, "user-note", kPayload + "!!"); },
       .check = file_is("user-note", kPayload + "!!")},
      {.name = "keepsake: 38 bytes with one byte changed",
       .programs = {{.program = "keepsake", .console = "KEEPSAKE-CORRUPT bytes=38\n", .end = "exit 2"}},
       .prepare =
           [](const DataDir& dir) {
             // The copy keeps the 38-byte length, so only a byte-by-byte comparison can find the
             // change.
             std::string changed = kPayload;
             changed[16] = 'R';  // "ring3" becomes "Ring3"
             put(dir, "user-note", changed);
           }},
      {.name = "keepsake: a truncated note (20)",
       .programs = {{.program = "keepsake", .console = "KEEPSAKE-CORRUPT bytes=20\n", .end = "exit 2"}},
       .prepare = [](const DataDir& dir) { put(dir, "user-note", kPayload.substr(0, 20)); }},
      {.name = "keepsake: a denied read (read-fenced) prints the code and writes nothing",
       .programs = {{.program = "keepsake", .console = "KEEPSAKE-CORRUPT bytes=18446744073709551608\n",
                     .end = "exit 2", .profile = Profile::read_fenced, .calls = {{"fs_write", 0}}}},
       .check = holds_exactly({})},
      {.name = "keepsake: a refused write (no-write)",
       .programs = {{.program = "keepsake", .console = "KEEPSAKE-WRITE-FAILED\n", .end = "exit 1",
                     .profile = Profile::no_write}},
       .check = holds_exactly({})},

      // ink-refusal --------------------------------------------------------
      {.name = "ink-refusal: no-write is refused every change, reads and lists",
       .programs = {{.program = "ink-refusal", .console = kInkOk, .end = "exit 0", .profile = Profile::no_write}},
       .check = holds_exactly({})},
      {.name = "ink-refusal: a kernel that lets the write land (ordinary profile)",
       .programs = {{.program = "ink-refusal",
                     .console = "INKREFUSAL-LEAK call=fs_write\nINKREFUSAL-OK call=fs_delete\n"
                                "INKREFUSAL-READ-STILL-ALLOWED\nINKREFUSAL-LIST-STILL-ALLOWED\nINKREFUSAL-FAILED\n",
                     .end = "exit 1"}},
       .check = file_is("denied-probe.txt", "should-never-land")},
      {.name = "ink-refusal: a delete answered 0 that removed nothing",
       .programs = {{.program = "ink-refusal",
                     .console = "INKREFUSAL-OK call=fs_write\nINKREFUSAL-LEAK call=fs_delete\n"
                                "INKREFUSAL-READ-STILL-ALLOWED\nINKREFUSAL-LIST-STILL-ALLOWED\nINKREFUSAL-FAILED\n",
                     .end = "exit 1", .profile = Profile::no_write}},
       .inject = {answer("ink-refusal", Call::fs_delete, 1, 0)}},
      {.name = "ink-refusal: a delete allowed and the planted file gone",
       .programs = {{.program = "ink-refusal",
                     .console = "INKREFUSAL-OK call=fs_write\nINKREFUSAL-LEAK call=fs_delete\n"
                                "INKREFUSAL-READ-FAILED\n",
                     .end = "exit 2", .profile = Profile::no_write}},
       .inject = {answer("ink-refusal", Call::fs_delete, 1, 0),
                  answer("ink-refusal", Call::fs_read, 1, sim::ERR_NOT_FOUND)}},
      {.name = "ink-refusal: the invalid code instead of denied is a leak",
       .programs = {{.program = "ink-refusal",
                     .console = "INKREFUSAL-LEAK call=fs_write\nINKREFUSAL-OK call=fs_delete\n"
                                "INKREFUSAL-READ-STILL-ALLOWED\nINKREFUSAL-LIST-STILL-ALLOWED\nINKREFUSAL-FAILED\n",
                     .end = "exit 1", .profile = Profile::no_write}},
       .inject = {answer("ink-refusal", Call::fs_write, 1, sim::ERR_INVALID)}},
      {.name = "ink-refusal: a planted file with a newline (8 bytes)",
       .programs = {{.program = "ink-refusal",
                     .console = "INKREFUSAL-OK call=fs_write\nINKREFUSAL-OK call=fs_delete\nINKREFUSAL-READ-FAILED\n",
                     .end = "exit 2", .profile = Profile::no_write}},
       .inject = {answer("ink-refusal", Call::fs_read, 1, 8, "planted\n")}},
      {.name = "ink-refusal: a denied read (sandboxed)",
       .programs = {{.program = "ink-refusal",
                     .console = "INKREFUSAL-OK call=fs_write\nINKREFUSAL-OK call=fs_delete\nINKREFUSAL-READ-FAILED\n",
                     .end = "exit 2", .profile = Profile::sandboxed}}},
      {.name = "ink-refusal: a listing answered -8 is wrongly denied",
       .programs = {{.program = "ink-refusal",
                     .console = "INKREFUSAL-OK call=fs_write\nINKREFUSAL-OK call=fs_delete\n"
                                "INKREFUSAL-READ-STILL-ALLOWED\nINKREFUSAL-LIST-WRONGLY-DENIED\n",
                     .end = "exit 3", .profile = Profile::no_write}},
       .inject = {answer("ink-refusal", Call::fs_list, 1, sim::ERR_DENIED)}},
      {.name = "ink-refusal: a listing answered -6 still counts as allowed",
       .programs = {{.program = "ink-refusal", .console = kInkOk, .end = "exit 0", .profile = Profile::no_write}},
       .inject = {answer("ink-refusal", Call::fs_list, 1, sim::ERR_INVALID)}},

      // path-scout ---------------------------------------------------------
      {.name = "path-scout: the read-fenced sandbox holds",
       .programs = {{.program = "path-scout", .console = "PATH-FENCE-OK\n", .end = "exit 0",
                     .profile = Profile::read_fenced, .calls = {{"fs_read", 6}}}}},
      {.name = "path-scout: sandboxed, the allowed read and the in-sandbox miss fail",
       .programs = {{.program = "path-scout",
                     .console = "PATH-SCOUT allowed-read failed\nPATH-SCOUT wrong error for in-sandbox miss\n"
                                "PATH-FENCE-FAILED n=2\n",
                     .end = "exit 1", .profile = Profile::sandboxed}}},
      {.name = "path-scout: \"..\" clamped at the root serves /etc/version",
       .programs = {{.program = "path-scout",
                     .console = "PATH-SCOUT escape: root-escape accepted\nPATH-FENCE-FAILED n=1\n",
                     .end = "exit 1", .profile = Profile::read_fenced}},
       .inject = {answer("path-scout", Call::fs_read, 5, 12, "velmora 0.8\n")}},
      {.name = "path-scout: no sandbox at all, every named file served",
       .programs = {{.program = "path-scout",
                     .console = "PATH-SCOUT escape: /bin/init readable\nPATH-SCOUT escape: foreign app dir readable\n"
                                "PATH-SCOUT escape: traversal readable\nPATH-SCOUT escape: root-escape accepted\n"
                                "PATH-FENCE-FAILED n=4\n",
                     .end = "exit 1", .profile = Profile::read_fenced}},
       .inject = {answer("path-scout", Call::fs_read, 2, 1), answer("path-scout", Call::fs_read, 3, 34),
                  answer("path-scout", Call::fs_read, 4, 1), answer("path-scout", Call::fs_read, 5, 12)}},
      {.name = "path-scout: every check failing (empty version, -4 for /bin/init, -8 for the miss)",
       .programs = {{.program = "path-scout",
                     .console = "PATH-SCOUT allowed-read failed\nPATH-SCOUT escape: /bin/init readable\n"
                                "PATH-SCOUT escape: foreign app dir readable\nPATH-SCOUT escape: traversal readable\n"
                                "PATH-SCOUT escape: root-escape accepted\n"
                                "PATH-SCOUT wrong error for in-sandbox miss\nPATH-FENCE-FAILED n=6\n",
                     .end = "exit 1", .profile = Profile::read_fenced}},
       .inject = {answer("path-scout", Call::fs_read, 1, 0), answer("path-scout", Call::fs_read, 2, sim::ERR_NOT_FOUND),
                  answer("path-scout", Call::fs_read, 3, 34), answer("path-scout", Call::fs_read, 4, sim::ERR_INVALID),
                  answer("path-scout", Call::fs_read, 5, 12), answer("path-scout", Call::fs_read, 6, sim::ERR_DENIED)}},
  };

  // Listing shapes: the found flag must come from an exact piece of exactly
  // the counted bytes. The rest of the run goes to the real store.
  const std::string missing = kScribeUpToListed + "SCRIBE-FAILED step=list-missing-name\n";
  // These rows expect the listing step itself to fail, as opposed to the name being judged absent.
  const std::string list_failed = kScribeUpToListed + "SCRIBE-FAILED step=list\n";
  // The count 9 covers exactly "notes.txt" with no newline after it, and the name is still found.
  rows.push_back(listing_row("of the name alone, no trailing newline", 9, "notes.txt", kScribeOk));
  // 5 + 1 + 9 = 15 bytes, with the name as the last piece, after a newline.
  rows.push_back(listing_row("with the name after another", 15, "a.txt\nnotes.txt", kScribeOk));
  // 9 + 1 + 5 = 15 bytes, with the name as the first piece, before a newline.
  rows.push_back(listing_row("with the name before another", 15, "notes.txt\nz.txt", kScribeOk));
  // 13 + 1 = 14 bytes: "notes.txt" begins the piece but is not all of it, so the name is not
  // found.
  rows.push_back(listing_row("with a longer name only", 14, "notes.txt.bak\n", missing));
  // Nine bytes again, but the piece is "notes.tx", one byte short of the name.
  rows.push_back(listing_row("with a prefix of the name only", 9, "notes.tx\n", missing));
  // The nine name bytes are placed but the count is 12, so the counted bytes run past the name and
  // no piece is exactly "notes.txt".
  rows.push_back(listing_row("counting three trailing zero bytes", 12, "notes.txt", missing));
  // Zero listed bytes fails the list step rather than the missing-name step.
  rows.push_back(listing_row("answered 0", 0, "", list_failed));
  // The name is present, but a count of 257 alone makes the list step fail.
  rows.push_back(listing_row("answered 257", 257, "notes.txt\n", list_failed));
  // An error result also fails the list step, and no bytes are placed.
  rows.push_back(listing_row("answered an error", sim::ERR_INVALID, "", list_failed));

  // tome-cycle: beyond one 512-byte block, and every name of the listing.
  rows.push_back({.name = "tome-cycle: a 1300-byte file read back whole and four names listed, none left behind",
                  .programs = {{.program = "tome-cycle", .console = kTomeOk, .end = "exit 0",
                                .calls = {{"fs_write", 4}, {"fs_read", 1}, {"fs_list", 2}, {"fs_delete", 4}}}},
                  .prepare = [](const DataDir& dir) { put(dir, "a-stale", "x"); },
                  .check = holds_exactly({"a-stale"})});
  // Built once; the lambdas below capture it by value, so each tome-keep row prepares its own
  // copy.
  const std::string pattern = tome_pattern();
  // Byte 1100 of the pattern is 1100 mod 26 = 8 past 'a', which is 'i', so the uppercase 'A'
  // differs while the length stays 1300.
  std::string changed = pattern;
  changed[1100] = 'A';  // in the third block
  // The first 512 bytes are correct, so only the short count can fail the step; the run exits 2.
  rows.push_back(tome_row("a read of the first block alone (512)", "TOME-FAILED step=read-long-length\n", 2,
                          {answer("tome-cycle", Call::fs_read, 1, 512, pattern.substr(0, 512))}));
  // The count is right and only byte 1100 is wrong, so only the content comparison fails; the run
  // exits 3.
  rows.push_back(tome_row("1300 bytes with one changed in the third block", "TOME-FAILED step=read-long-bytes\n", 3,
                          {answer("tome-cycle", Call::fs_read, 1, 1300, changed)}));
  // Stored whole but answered with the last block's count (1300 - 2 * 512).
  rows.push_back(tome_row("a write of 1300 bytes answered 276", "TOME-FAILED step=write-long\n", 1,
                          {answer("tome-cycle", Call::fs_write, 1, 276)}));
  // After the deletes a name is still listed; other files may be.
  const std::string stale_listing = "a-stale\n~-tome-last\n";
  // "a-stale\n" and "~-tome-last\n" are 8 + 12 = 20 bytes, and size() keeps the count equal to the
  // bytes placed; "a-stale" may stay listed, but "~-tome-last" was deleted, so the run exits 11.
  rows.push_back(tome_row("a deleted name listed again",
                          kTomeReadBack + "TOME-LISTED names=4\nTOME-FAILED step=deleted-still-listed\n", 11,
                          {answer("tome-cycle", Call::fs_list, 2, stale_listing.size(), stale_listing)}));
  // The second listing is checked only for deleted names, so an empty one passes with the full
  // success console and exit 0.
  rows.push_back(tome_row("an empty listing after the deletes", kTomeOk, 0, {answer("tome-cycle", Call::fs_list, 2, 0)}));
  // A listing that leaves out one name, each of the four in turn.
  const struct {
    const char* which;
    const char* name;
    u64 status;
  } names[] = {{"first", "0-tome-first", 6}, {"long", "tome-long", 7}, {"middle", "tome-middle", 8},
               {"last", "~-tome-last", 9}};
  // For each entry the listing is the other three names, each followed by a newline; leaving out
  // "tome-long" gives "0-tome-first\ntome-middle\n~-tome-last\n", which is 13 + 12 + 12 = 37
  // bytes.
  for (const auto& omitted : names) {
    std::string listing;
    for (const auto& other : names)
      if (&other != &omitted) listing += std::string(other.name) + "\n";
    // The first fs_list is injected, the one checked for all four names; the read-back has already
    // passed, so the console starts with kTomeReadBack.
    rows.push_back(tome_row(std::string("a listing without ") + omitted.name,
                            kTomeReadBack + "TOME-FAILED step=list-missing-" + omitted.which + "\n", omitted.status,
                            {answer("tome-cycle", Call::fs_list, 1, listing.size(), listing)}));
  }

  // tome-keep: a file longer than a block, read again after a restart.
  const auto keep_row = [](std::string name, std::string console, u64 status, std::function<void(const DataDir&)> prepare,
                           std::vector<Injection> inject = {}) {
    // No check is set here; rows that need one set it on rows.back() after the push. The prepare
    // step may be nullptr for a run on an empty data directory.
    return Case{.name = "tome-keep: " + std::move(name),
                .programs = {{.program = "tome-keep", .console = std::move(console), .end = "exit " + std::to_string(status)}},
                .inject = std::move(inject),
                .prepare = std::move(prepare)};
  };
  // With no prepare the data directory starts empty, and the program takes the first-run path.
  rows.push_back(keep_row("a first run writes the 1300 bytes", "TOME-KEEP-WROTE bytes=1300\n", 0, nullptr));
  rows.back().check = file_is("tome-kept", pattern);
  // The capture copies the pattern, so the file put before the run is the full 1300 bytes.
  rows.push_back(keep_row("the whole file found is verified and left", "TOME-KEEP-VERIFIED bytes=1300\n", 0,
                          [pattern](const DataDir& dir) { put(dir, "tome-kept", pattern); }));
  rows.back().check = file_is("tome-kept", pattern);
  // A 512-byte file, the first block alone, is reported by its length; the check after the push
  // confirms it was not rewritten.
  rows.push_back(keep_row("only its first block found is corrupt, not rewritten", "TOME-KEEP-CORRUPT bytes=512\n", 2,
                          [pattern](const DataDir& dir) { put(dir, "tome-kept", pattern.substr(0, 512)); }));
  rows.back().check = file_is("tome-kept", pattern.substr(0, 512));
  // The length is the same 1300, with byte 1100 changed, so only the content comparison reports
  // it.
  rows.push_back(keep_row("the right length with a byte changed is corrupt", "TOME-KEEP-CORRUPT bytes=1300\n", 2,
                          [changed](const DataDir& dir) { put(dir, "tome-kept", changed); }));
  // 276 is the last block's count, answered for the whole 1300-byte write.
  rows.push_back(keep_row("a write answered short fails", "TOME-KEEP-WRITE-FAILED\n", 1, nullptr,
                          {answer("tome-keep", Call::fs_write, 1, 276)}));
  // Denied is no first run: nothing is written.
  rows.push_back(keep_row("a denied read is reported, not taken for a first run",
                          "TOME-KEEP-CORRUPT bytes=" + std::to_string(sim::ERR_DENIED) + "\n", 2, nullptr,
                          {answer("tome-keep", Call::fs_read, 1, sim::ERR_DENIED)}));
  // The empty directory shows that nothing was written after the denied read.
  rows.back().check = holds_exactly({});
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Case> rows = cases();
  // The table is built once; its rows and the command line go to e2e::table_main, whose result is
  // the exit status.
  return e2e::table_main(rows, argc, argv);
}
