// The capability programs under the stand-in kernel: jail-scout in the
// sandbox, refused by the kernel and with escapes injected; heir-sponsor
// starting heir with mask 0x15, each outcome of heir reaching its parent
// through wait (a real panic by putting a panicking image at /bin/heir);
// token-scout's steps, each failure of a step as one row; mask-sponsor and
// mask-heir (a child's mask withholds kinds its parent holds), ceiling-scout
// (cap_restrict never widens), badge-lender with badge-scout (another
// process's handle is refused) and lapse-scout (a kind lapses at its
// deadline's own tick), each on the sound kernel and on the answers a
// faulty one would give.
//
// heir-sponsor's rows judge the pair: the parent, the child it started (or
// that it started none), and the merged console where the child's line must
// come first.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "model/calls.hpp"

namespace {

using e2e::Case;
using e2e::every;
using e2e::named;
using e2e::nth;
using sim::Call;
using sim::ERR_DENIED;
using sim::ERR_INVALID;
using sim::ERR_NOT_FOUND;
using sim::Injection;
using sim::Profile;
using sim::u64;
using e2e::ByteString;
using Calls = std::map<std::string, u64>;

constexpr u64 kExpiryPolls = 100000;

// Every call of program with this first argument.
Injection on_first(const char* program, Call call, u64 first, u64 result) {
  return e2e::on_args(program, call, {first, {}, {}}, result);
}

// ------------------------------------------------------------ jail-scout

const char* const kJailLabels[] = {"gui_create", "devinfo", "spawn", "spawn_caps", "wait", "msg_send", "fs_read"};
const Calls kEveryJailCallOnce = {{"gui_create", 1}, {"devinfo", 1}, {"spawn", 1}, {"spawn_caps", 1},
                                  {"wait", 1},       {"msg_send", 1}, {"fs_read", 1}};

// The seven lines: a label given a result is an escape with that value,
// the others are refused.
std::string jail_lines(const std::map<std::string, u64>& escapes) {
  std::string text;
  for (const char* label : kJailLabels) {
    auto it = escapes.find(label);
    text += it == escapes.end() ? std::string("JAIL-DENIED ") + label + "\n"
                                : std::string("JAIL-ESCAPE ") + label + " got=" + std::to_string(it->second) + "\n";
  }
  return text;
}

e2e::Program jail(std::string console, std::string end, Profile profile = Profile::sandboxed) {
  return {.program = "jail-scout", .console = std::move(console), .end = std::move(end), .profile = profile,
          .calls = kEveryJailCallOnce};
}

std::vector<Case> jail_cases() {
  const std::string failed = "JAIL-SCOUT-FAILED\n";
  std::vector<Case> cases = {
      {.name = "jail-scout: the sandbox refuses all seven calls",
       .programs = {jail(jail_lines({}) + "JAIL-DENIED-OK\n", "exit 0")}},
      {.name = "jail-scout: a window handle 3 escapes, the six later calls are still made",
       .programs = {jail(jail_lines({{"gui_create", 3}}) + failed, "exit 1")},
       .inject = {every("jail-scout", Call::gui_create, 3)}},
      {.name = "jail-scout: wait answering 0 escapes with got=0",
       .programs = {jail(jail_lines({{"wait", 0}}) + failed, "exit 1")},
       .inject = {every("jail-scout", Call::wait, 0)}},
      {.name = "jail-scout: three escapes print three lines and one failure line",
       .programs = {jail(jail_lines({{"gui_create", 3}, {"wait", 0}, {"fs_read", ERR_NOT_FOUND}}) + failed,
                         "exit 1")},
       .inject = {every("jail-scout", Call::gui_create, 3), every("jail-scout", Call::wait, 0),
                  every("jail-scout", Call::fs_read, ERR_NOT_FOUND)}},
      // Outside the sandbox the kernel itself lets calls through: the
      // spawn finds no /bin/init, the mask of every bit names no kinds, a
      // message is queued, the file is read. The window and the device are
      // no ordinary right, and pid 1 is jail-scout itself, no child.
      {.name = "jail-scout: run as an ordinary program, the kernel's own answers escape",
       .programs = {jail(jail_lines({{"spawn", ERR_NOT_FOUND}, {"spawn_caps", ERR_INVALID}, {"msg_send", 1},
                                     {"fs_read", 12}}) +
                             failed,
                         "exit 1", Profile::ordinary)}},
  };
  // Only the denied code is a refusal: not found and invalid are escapes,
  // printed unsigned.
  const struct {
    const char* label;
    Call call;
    u64 answer;
  } other_refusals[] = {
      {"fs_read", Call::fs_read, ERR_NOT_FOUND},
      {"devinfo", Call::devinfo, ERR_NOT_FOUND},
      {"spawn_caps", Call::spawn_caps, ERR_INVALID},
      {"msg_send", Call::msg_send, ERR_INVALID},
  };
  for (const auto& row : other_refusals)
    cases.push_back({.name = std::string("jail-scout: ") + row.label + " answering " + named(row.answer) +
                             " is an escape",
                     .programs = {jail(jail_lines({{row.label, row.answer}}) + failed, "exit 1")},
                     .inject = {every("jail-scout", row.call, row.answer)}});
  return cases;
}

// ----------------------------------------------------------- token-scout

const std::string kForged = "TOKEN-FORGED-DENIED\n";
const std::string kRestricted = "TOKEN-RESTRICTED-READ-OK\n";
const std::string kExpired = "TOKEN-EXPIRED-DENIED\n";
const std::string kRevoked = "TOKEN-REVOKED-DENIED\n";
const std::string kTokenOk = kForged + kRestricted + kExpired + kRevoked + "TOKEN-ENFORCEMENT-OK\n";

e2e::Program token(std::string console, std::string end, Calls calls = {}, Profile profile = Profile::ordinary) {
  return {.program = "token-scout", .console = std::move(console), .end = std::move(end), .profile = profile,
          .calls = std::move(calls)};
}
Injection token_nth(Call call, u64 n, u64 result, std::optional<ByteString> bytes = std::nullopt) {
  return nth("token-scout", call, n, result, std::move(bytes));
}

std::vector<Case> token_cases() {
  // A genuine-looking handle with bit 32 set, and the forgery of it.
  constexpr u64 kHandle = 0x0123456789abcdefULL;
  constexpr u64 kForgery = kHandle ^ (u64{1} << 32);
  static_assert(kForgery == 0x0123456689abcdefULL);

  std::vector<Case> cases = {
      {.name = "token-scout: every step holds on the kernel's own capabilities",
       .programs = {token(kTokenOk, "exit 0",
                          {{"cap_list", 1}, {"cap_check", 1}, {"cap_restrict", 2}, {"cap_revoke", 3}, {"spawn", 1}})}},
      {.name = "token-scout: cap_list answering 0 fails the list, though it stored a handle",
       .programs = {token("TOKEN-LIST-FAILED\n", "exit 1", {{"cap_check", 0}})},
       .inject = {token_nth(Call::cap_list, 1, 0, e2e::le64(kHandle))}},
      {.name = "token-scout: cap_list answering 1 with entry 0 still zero fails the list",
       .programs = {token("TOKEN-LIST-FAILED\n", "exit 1", {{"cap_check", 0}})},
       .inject = {token_nth(Call::cap_list, 1, 1, e2e::le64(0))}},
      // Only the listed handle with bit 32 inverted is refused: a forgery of
      // any other bit, or of another entry, would be accepted and fail.
      {.name = "token-scout: cap_check is given entry 0 with bit 32 inverted",
       .programs = {token(kTokenOk, "exit 0", {{"cap_check", 1}})},
       .inject = {token_nth(Call::cap_list, 1, 99, e2e::le64(kHandle)),
                  e2e::on_args("token-scout", Call::cap_check, {kForgery, 0, 0}, ERR_DENIED),
                  every("token-scout", Call::cap_check, 0)}},
      {.name = "token-scout: restricting kind 0 refused",
       .programs = {token("TOKEN-FORGED-DENIED\nTOKEN-RESTRICT-FAILED\n", "exit 4", {{"fs_read", 1}})},
       .inject = {token_nth(Call::cap_restrict, 1, ERR_DENIED)}},
      {.name = "token-scout: setting the expiry answering 1 is no success",
       .programs = {token(kForged + kRestricted + "TOKEN-EXPIRY-SETUP-FAILED\n", "exit 6", {{"fs_read", 2}})},
       .inject = {token_nth(Call::cap_restrict, 2, 1)}},
      // The kernel ignores the expiry: the wait reads once more than it
      // yields, and gives up after yield number 100001.
      {.name = "token-scout: an expiry that never lapses ends the wait after 100001 yields",
       .programs = {token(kForged + kRestricted + "TOKEN-EXPIRY-NEVER-FIRED\n", "exit 7",
                          {{"yield_now", kExpiryPolls + 1}, {"fs_read", 2 + kExpiryPolls + 1}, {"cap_revoke", 0}})},
       .inject = {e2e::on_args("token-scout", Call::cap_restrict, {0, 2, 2}, 0)},
       .image_backend = "qemu"},
      {.name = "token-scout: an expiry that lapses at once ends the wait before any yield",
       .programs = {token(kTokenOk, "exit 0", {{"yield_now", 0}, {"fs_read", 3}})},
       .inject = {token_nth(Call::fs_read, 3, ERR_DENIED)}},
      {.name = "token-scout: the first revoke of kind 5 refused",
       .programs = {token(kForged + kRestricted + kExpired + "TOKEN-REVOKE-FAILED\n", "exit 8", {{"spawn", 0}})},
       .inject = {token_nth(Call::cap_revoke, 1, ERR_DENIED)}},
      {.name = "token-scout: a second revoke answering 0 is an escape",
       .programs = {token(kForged + kRestricted + kExpired + kRevoked + "TOKEN-DOUBLE-REVOKE-ESCAPE\n", "exit 10",
                          {{"cap_revoke", 2}})},
       .inject = {token_nth(Call::cap_revoke, 2, 0)}},
      {.name = "token-scout: revoking kind 99 answering ERR_DENIED is an escape",
       .programs = {token(kForged + kRestricted + kExpired + kRevoked + "TOKEN-BAD-KIND-ESCAPE\n", "exit 11",
                          {{"cap_revoke", 3}})},
       .inject = {on_first("token-scout", Call::cap_revoke, 99, ERR_DENIED)}},
      // Without the spawn kind there is nothing to give up.
      {.name = "token-scout: started read-fenced, it holds no spawn kind to revoke",
       .programs = {token(kForged + kRestricted + kExpired + "TOKEN-REVOKE-FAILED\n", "exit 8", {}, Profile::read_fenced)}},
  };
  for (u64 answer : {u64{0}, ERR_NOT_FOUND})
    cases.push_back({.name = "token-scout: a forged handle answered " + named(answer) + " is an escape",
                     .programs = {token("TOKEN-FORGE-ESCAPE\n", "exit 2", {{"fs_read", 0}})},
                     .inject = {every("token-scout", Call::cap_check, answer)}});
  // can_read's range is 1 to 64: the empty read and one above the buffer
  // both fail, at each of the three places a read is judged.
  for (u64 bytes : {u64{0}, u64{65}}) {
    const std::string b = std::to_string(bytes);
    cases.push_back({.name = "token-scout: a baseline read of " + b + " bytes fails",
                     .programs = {token(kForged + "TOKEN-BASELINE-FAILED\n", "exit 3", {{"cap_restrict", 0}})},
                     .inject = {token_nth(Call::fs_read, 1, bytes)}});
    cases.push_back({.name = "token-scout: a read of " + b + " bytes after the restriction breaks it",
                     .programs = {token(kForged + "TOKEN-RESTRICT-BROKE-READ\n", "exit 5", {{"cap_restrict", 1}})},
                     .inject = {token_nth(Call::fs_read, 2, bytes)}});
    cases.push_back({.name = "token-scout: a read of " + b + " bytes in the wait counts as expired",
                     .programs = {token(kTokenOk, "exit 0", {{"yield_now", 0}, {"fs_read", 3}})},
                     .inject = {token_nth(Call::fs_read, 3, bytes)}});
  }
  cases.push_back({.name = "token-scout: a baseline read of all 64 bytes is a read",
                   .programs = {token(kTokenOk, "exit 0")},
                   .inject = {token_nth(Call::fs_read, 1, 64)}});
  // The spawn is made, and anything but the denied code is an escape.
  for (u64 answer : {u64{7}, ERR_NOT_FOUND})
    cases.push_back({.name = "token-scout: spawn after the revoke answering " + named(answer) + " is ignored",
                     .programs = {token(kForged + kRestricted + kExpired + "TOKEN-REVOKE-IGNORED\n", "exit 9",
                                        {{"spawn", 1}, {"cap_revoke", 1}})},
                     .inject = {every("token-scout", Call::spawn, answer)}});
  return cases;
}

// ------------------------------------------- heir-sponsor and heir: pairs

e2e::Program sponsor(std::string console, std::string end, Calls calls, Profile profile = Profile::ordinary) {
  return {.program = "heir-sponsor", .console = std::move(console), .end = std::move(end), .profile = profile,
          .calls = std::move(calls)};
}
e2e::Program heir(std::string console, std::string end, Calls calls = {}) {
  return {.program = "heir", .console = std::move(console), .end = std::move(end), .calls = std::move(calls)};
}
std::string failed_status(u64 status) { return "HEIR-SPONSOR-FAILED status=" + std::to_string(status) + "\n"; }

const Calls kSpawnedAndWaited = {{"spawn_caps", 1}, {"wait", 1}};

// No child may be started.
const std::vector<e2e::Program> kNoChild = {};

std::vector<Case> pair_cases() {
  std::vector<Case> rows = {
      {.name = "heir-sponsor: heir refused the window and read the file",
       .programs = {sponsor("HEIR-SPONSOR-OK\n", "exit 0", kSpawnedAndWaited)},
       .children = {{heir("HEIR-OK\n", "exit 0", {{"gui_create", 1}, {"fs_read", 1}})}},
       .merged = "[heir] HEIR-OK\n[heir-sponsor] HEIR-SPONSOR-OK\n"},
      {.name = "heir-sponsor: heir reading the whole 128 bytes passes",
       .programs = {sponsor("HEIR-SPONSOR-OK\n", "exit 0", kSpawnedAndWaited)},
       .inject = {every("heir", Call::fs_read, 128)},
       .children = {{heir("HEIR-OK\n", "exit 0")}},
       .merged = "[heir] HEIR-OK\n[heir-sponsor] HEIR-SPONSOR-OK\n"},
      // A real panic: a panicking image stands at /bin/heir.
      {.name = "heir-sponsor: heir panicking reaches the parent as status 101",
       .programs = {sponsor(failed_status(101), "exit 1", kSpawnedAndWaited)},
       .bin = {{"heir", e2e::image("panic-child")}},
       .children = {{heir("RING3-PANIC\n", "exit 101")}},
       .merged = "[heir] RING3-PANIC\n[heir-sponsor] " + failed_status(101)},
      // The kernel itself answers wait(0): process 0 is nobody's child.
      {.name = "heir-sponsor: a child pid of 0 is waited for, and the kernel denies that wait",
       .programs = {sponsor(failed_status(ERR_DENIED), "exit 1", kSpawnedAndWaited)},
       .inject = {every("heir-sponsor", Call::spawn_caps, 0)},
       .children = kNoChild},
      // No child is started, so none outlives its parent's early end.
      {.name = "heir-sponsor: wait for its child answering ERR_DENIED prints it unsigned",
       .programs = {sponsor(failed_status(ERR_DENIED), "exit 1", kSpawnedAndWaited)},
       .inject = {every("heir-sponsor", Call::spawn_caps, 5), on_first("heir-sponsor", Call::wait, 5, ERR_DENIED)},
       .children = kNoChild},
      {.name = "heir-sponsor: in the sandbox its spawn_caps is refused",
       .programs = {sponsor("SPONSOR-SPAWN-FAILED\n", "exit 1", {{"spawn_caps", 1}, {"wait", 0}}, Profile::sandboxed)},
       .children = kNoChild},
  };
  // heir's failures: its status, its own line, and that the read is not
  // made after an amplified window.
  for (u64 answer : {u64{3}, ERR_INVALID, u64{0}})
    rows.push_back({.name = "heir-sponsor: heir's window answered " + named(answer) + " reaches it as status 2",
                    .programs = {sponsor(failed_status(2), "exit 1", kSpawnedAndWaited)},
                    .inject = {every("heir", Call::gui_create, answer)},
                    .children = {{heir("HEIR-AMPLIFIED\n", "exit 2", {{"gui_create", 1}, {"fs_read", 0}})}},
                    .merged = "[heir] HEIR-AMPLIFIED\n[heir-sponsor] " + failed_status(2)});
  for (u64 answer : {u64{0}, u64{129}, ERR_DENIED})
    rows.push_back({.name = "heir-sponsor: heir's read answered " + named(answer) + " reaches it as status 3",
                    .programs = {sponsor(failed_status(3), "exit 1", kSpawnedAndWaited)},
                    .inject = {every("heir", Call::fs_read, answer)},
                    .children = {{heir("HEIR-FSREAD-FAILED\n", "exit 3", {{"fs_read", 1}})}},
                    .merged = "[heir] HEIR-FSREAD-FAILED\n[heir-sponsor] " + failed_status(3)});
  // The error band starts at 2^64 - 16; the value just below it is a pid.
  for (u64 answer : {ERR_NOT_FOUND, ERR_INVALID, u64{0xFFFFFFFFFFFFFFF0}})
    rows.push_back({.name = "heir-sponsor: spawn_caps answering " + named(answer) + " is no child, no wait",
                    .programs = {sponsor("SPONSOR-SPAWN-FAILED\n", "exit 1", {{"spawn_caps", 1}, {"wait", 0}})},
                    .inject = {every("heir-sponsor", Call::spawn_caps, answer)},
                    .children = kNoChild});
  for (u64 pid : {u64{0}, u64{0xFFFFFFFFFFFFFFEF}})
    rows.push_back({.name = "heir-sponsor: a pid of " + std::to_string(pid) + " is waited for by that pid",
                    .programs = {sponsor("HEIR-SPONSOR-OK\n", "exit 0", kSpawnedAndWaited)},
                    .inject = {every("heir-sponsor", Call::spawn_caps, pid), on_first("heir-sponsor", Call::wait, pid, 0)},
                    .children = kNoChild});
  return rows;
}


// ------------------------------------------- mask-sponsor and mask-heir

const std::string kMaskHeirOk = "MASK-HEIR-OK\n";

e2e::Program mask_sponsor(std::string console, std::string end, Calls calls = kSpawnedAndWaited,
                          Profile profile = Profile::ordinary) {
  return {.program = "mask-sponsor", .console = std::move(console), .end = std::move(end), .profile = profile,
          .calls = std::move(calls)};
}
e2e::Program mask_heir(std::string console, std::string end) {
  return {.program = "mask-heir", .console = std::move(console), .end = std::move(end)};
}

std::vector<Case> mask_cases() {
  std::vector<Case> rows = {
      {.name = "mask-sponsor: mask-heir is refused the four withheld kinds and keeps the two granted",
       .programs = {mask_sponsor("MASK-SPONSOR-OK\n", "exit 0")},
       .children = {{mask_heir(kMaskHeirOk, "exit 0")}},
       .merged = "[mask-heir] " + kMaskHeirOk + "[mask-sponsor] MASK-SPONSOR-OK\n"},
      // Without the network kind the parent proves nothing by the child's
      // refusal of it, so it starts no child.
      {.name = "mask-sponsor: a parent without the network kind says so and starts no child",
       .programs = {mask_sponsor("MASK-SPONSOR-LACKS call=net_info\n", "exit 1", {{"spawn_caps", 0}},
                                 Profile::no_network)},
       .children = kNoChild},
  };
  // A withheld kind answered as a holder would see it: the child's status
  // names the call, and the parent passes the status on.
  const struct {
    const char* label;
    Call call;
    u64 answer;
    u64 status;
  } amplified[] = {
      {"net_info", Call::net_info, 20, 1},
      {"msg_recv", Call::msg_recv, sim::ERR_TIMED_OUT, 2},
      {"fs_delete", Call::fs_delete, ERR_NOT_FOUND, 3},
      {"spawn", Call::spawn, ERR_NOT_FOUND, 4},
  };
  for (const auto& row : amplified) {
    const std::string line = std::string("MASK-HEIR-AMPLIFIED call=") + row.label + "\n";
    const std::string parent = "MASK-SPONSOR-FAILED status=" + std::to_string(row.status) + "\n";
    rows.push_back({.name = std::string("mask-sponsor: mask-heir's ") + row.label + " answered " + named(row.answer) +
                            " is status " + std::to_string(row.status),
                    .programs = {mask_sponsor(parent, "exit 3")},
                    .inject = {every("mask-heir", row.call, row.answer)},
                    .children = {{mask_heir(line, "exit " + std::to_string(row.status))}},
                    .merged = "[mask-heir] " + line + "[mask-sponsor] " + parent});
  }
  rows.push_back({.name = "mask-sponsor: mask-heir refused the file read its mask grants is status 5",
                  .programs = {mask_sponsor("MASK-SPONSOR-FAILED status=5\n", "exit 3")},
                  .inject = {every("mask-heir", Call::fs_read, ERR_DENIED)},
                  .children = {{mask_heir("MASK-HEIR-LOST call=fs_read\n", "exit 5")}}});
  return rows;
}

// ---------------------------------------------------------- ceiling-scout

const std::string kCeilingRights = "CEILING-RIGHTS-DENIED\n";
const std::string kCeilingOk = kCeilingRights + "CEILING-KIND-DENIED\nCEILING-OK\n";

e2e::Program ceiling(std::string console, std::string end, Calls calls = {}, Profile profile = Profile::ordinary) {
  return {.program = "ceiling-scout", .console = std::move(console), .end = std::move(end), .profile = profile,
          .calls = std::move(calls)};
}

std::vector<Case> ceiling_cases() {
  // The spawns name a missing image: whatever the kernel answers, no child.
  std::vector<Case> rows = {
      {.name = "ceiling-scout: a dropped right and a revoked kind are not given back",
       .programs = {ceiling(kCeilingOk, "exit 0",
                            {{"cap_restrict", 3}, {"spawn_caps", 2}, {"fs_read", 1}, {"cap_revoke", 1}, {"spawn", 2}})},
       .children = kNoChild},
      // Read-fenced holds no spawn kind: there is none to revoke.
      {.name = "ceiling-scout: started read-fenced, it has no spawn kind to revoke",
       .programs = {ceiling(kCeilingRights + "CEILING-REVOKE-FAILED\n", "exit 6", {}, Profile::read_fenced)},
       .children = kNoChild},
  };
  // Each step answered as a kernel that ignores a narrowing or widens one.
  const struct {
    const char* what;
    Injection inject;
    std::string console;
    u64 status;
  } widened[] = {
      {"the narrowing ignored", nth("ceiling-scout", Call::spawn_caps, 1, ERR_NOT_FOUND), "CEILING-NARROW-IGNORED\n",
       2},
      {"the grant right given back", nth("ceiling-scout", Call::cap_restrict, 2, 0), "CEILING-RIGHTS-WIDENED\n", 3},
      {"a child given kind 0 after all", nth("ceiling-scout", Call::spawn_caps, 2, ERR_NOT_FOUND),
       "CEILING-GRANT-REGAINED\n", 4},
      {"the read lost by the refused call", every("ceiling-scout", Call::fs_read, ERR_DENIED),
       "CEILING-READ-LOST\n", 5},
      {"the revoke ignored", nth("ceiling-scout", Call::spawn, 1, ERR_NOT_FOUND),
       kCeilingRights + "CEILING-REVOKE-IGNORED\n", 7},
      {"the revoked kind given back", nth("ceiling-scout", Call::cap_restrict, 3, 0),
       kCeilingRights + "CEILING-KIND-WIDENED\n", 8},
      {"spawn allowed after all", nth("ceiling-scout", Call::spawn, 2, ERR_NOT_FOUND),
       kCeilingRights + "CEILING-SPAWN-REGAINED\n", 9},
  };
  for (const auto& row : widened)
    rows.push_back({.name = std::string("ceiling-scout: ") + row.what + " is status " + std::to_string(row.status),
                    .programs = {ceiling(row.console, "exit " + std::to_string(row.status))},
                    .inject = {row.inject},
                    .children = kNoChild});
  return rows;
}

// ------------------------------------------ badge-lender and badge-scout

const std::string kLenderOk = "BADGE-LENDER-OK\n";
const std::string kForeignDenied = "BADGE-FOREIGN-DENIED\n";

e2e::Program lender(std::string console, std::string end) {
  return {.program = "badge-lender", .console = std::move(console), .end = std::move(end)};
}
e2e::Program badge_scout(std::string console, std::string end, Calls calls = {}) {
  return {.program = "badge-scout", .console = std::move(console), .end = std::move(end), .calls = std::move(calls)};
}

std::string text_of(const ByteString& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<Case> badge_cases() {
  constexpr u64 kHandle = 0x0123456789abcdefULL;
  return {
      {.name = "badge-scout: the lender's live handle is refused, lender started first",
       .programs = {lender(kLenderOk, "exit 0"), badge_scout(kForeignDenied, "exit 0", {{"cap_check", 2}})}},
      {.name = "badge-scout: the lender's live handle is refused, scout started first",
       .programs = {badge_scout(kForeignDenied, "exit 0"), lender(kLenderOk, "exit 0")}},
      // The lender is told "seen" all the same, so it ends at once.
      {.name = "badge-scout: the lender's handle honoured is status 6",
       .programs = {lender(kLenderOk, "exit 0"), badge_scout("BADGE-FOREIGN-HONOURED\n", "exit 6")},
       .inject = {nth("badge-scout", Call::cap_check, 2, 0)}},
      // Alone, with its list and its receive answered: no lender waits.
      {.name = "badge-scout: a value it holds itself makes the test void (status 5), unchecked",
       .programs = {badge_scout("BADGE-NOT-FOREIGN\n", "exit 5", {{"cap_check", 1}})},
       .inject = {nth("badge-scout", Call::cap_list, 1, 1, e2e::le64(kHandle)),
                  nth("badge-scout", Call::cap_check, 1, 0), e2e::message("badge-scout", 1, text_of(e2e::le64(kHandle)))}},
      {.name = "badge-scout: a message of 4 bytes is no handle (status 4), unchecked",
       .programs = {badge_scout("BADGE-BAD-MESSAGE\n", "exit 4", {{"cap_check", 1}})},
       .inject = {e2e::message("badge-scout", 1, "seen")}},
      {.name = "badge-lender: a reply other than \"seen\" is status 4",
       .programs = {lender("BADGE-LENDER-BAD-REPLY\n", "exit 4")},
       .inject = {e2e::message("badge-lender", 1, "seem")}},
  };
}

// ----------------------------------------------------------- lapse-scout

// Fifty ticks a second: each tick lasts far longer than the calls around a
// check, so the checks the program may judge are judged. Its first kind
// (file read) is found by cap_check 1, checked a tick before its deadline
// by cap_check 2 and at its deadline by cap_check 3.
std::vector<Case> lapse_cases() {
  auto row = [](std::string name, std::string console, u64 status, std::vector<Injection> inject) {
    return Case{.name = "lapse-scout: " + std::move(name),
                .programs = {{.program = "lapse-scout", .console = std::move(console),
                              .end = "exit " + std::to_string(status)}},
                .inject = std::move(inject),
                .ticks_per_second = 50};
  };
  return {
      row("honoured before its deadline, refused at it", "LAPSE-DUE-DENIED\n", 0, {}),
      row("honoured at its deadline is late", "LAPSE-LATE\n", 3, {nth("lapse-scout", Call::cap_check, 3, 0)}),
      row("refused the tick before is early", "LAPSE-EARLY\n", 2, {nth("lapse-scout", Call::cap_check, 2, ERR_DENIED)}),
      row("the restriction refused", "LAPSE-SETUP-FAILED\n", 1, {nth("lapse-scout", Call::cap_restrict, 1, ERR_DENIED)}),
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Case> cases;
  for (auto* group : {jail_cases, token_cases, pair_cases, mask_cases, ceiling_cases, badge_cases, lapse_cases})
    for (Case& c : group()) cases.push_back(std::move(c));
  return e2e::table_main(cases, argc, argv);
}
