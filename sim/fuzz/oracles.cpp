#include "fuzz/oracles.hpp"

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace sim::fuzz {

namespace {

struct EndRule {
  End::Kind kind;
  std::optional<u64> value;  // exit status or fault address; nothing: any
};

EndRule exit_with(u64 status) { return {End::Kind::exited, status}; }
EndRule page_fault(std::optional<u64> address = std::nullopt) { return {End::Kind::page_fault, address}; }
EndRule gp_fault() { return {End::Kind::gp_fault, std::nullopt}; }

bool allows(const EndRule& rule, const End& end) {
  return rule.kind == end.kind && (!rule.value || *rule.value == end.value);
}

struct Outcome {
  std::string sequence;  // a regular expression (RE2) over the line letters
  std::vector<EndRule> ends;
};

using Lines = std::vector<std::string>;
// A check across lines that letters cannot express; nothing when it holds.
using Check = std::function<std::optional<std::string>(const Lines&)>;

struct Oracle {
  std::string program;
  std::vector<std::pair<char, std::string>> lines;  // letter, whole-line pattern
  std::vector<Outcome> outcomes;
  Check check = {};
};

struct Compiled {
  const Oracle* oracle;
  std::vector<std::pair<char, std::unique_ptr<RE2>>> lines;
  std::vector<std::unique_ptr<RE2>> sequences;
};

const std::string kU64 = "(0|[1-9][0-9]{0,19})";
const std::string kIp = "[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}";

u64 number_after(const std::string& line, const std::string& key) {
  std::size_t at = line.find(key);
  return std::stoull(line.substr(at + key.size()));
}

// The letters of a run in which at least one step went wrong: `ok` and
// `bad` hold each step's two letters, and some step shows its `bad` one.
std::string some_leak(const std::string& ok, const std::string& bad) {
  std::string any;
  for (std::size_t i = 0; i < ok.size(); ++i) {
    if (i != 0) any += "|";
    any += ok.substr(0, i) + bad[i];
    for (std::size_t k = i + 1; k < ok.size(); ++k) any += std::string("[") + ok[k] + bad[k] + "]";
  }
  return "(" + any + ")";
}

// keepsake: -4 (ERR_NOT_FOUND) means a first run, never corruption.
std::optional<std::string> keepsake_corrupt(const Lines& lines) {
  if (lines.back() == "KEEPSAKE-CORRUPT bytes=18446744073709551612") return "a missing note reported as corrupt";
  return std::nullopt;
}

// metronome: served counts 1, 2, 3, ...; every liveness line shows the
// served count so far, a larger pass count than the one before, and a tick
// at least 200 after the one before.
std::optional<std::string> metronome_counts(const Lines& lines) {
  u64 served = 0, last_passes = 0, last_tick = 0;
  bool alive_seen = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if ((i == 0) != (line == "METRONOME-READY")) return "the ready line is not the first and only one";
    if (line.starts_with("METRONOME-SERVED")) {
      if (number_after(line, "n=") != served + 1) return "served count does not step by one: " + line;
      ++served;
    } else if (line.starts_with("METRONOME-ALIVE")) {
      u64 tick = number_after(line, "tick="), passes = number_after(line, "passes=");
      if (number_after(line, "served=") != served) return "liveness line with a wrong served count: " + line;
      if (alive_seen && (passes <= last_passes || tick < last_tick || tick - last_tick < 200))
        return "liveness line too early or passes not growing: " + line;
      alive_seen = true;
      last_passes = passes;
      last_tick = tick;
    }
  }
  return std::nullopt;
}

// path-scout: the summary counts the failure lines.
std::optional<std::string> path_scout_count(const Lines& lines) {
  const std::string& last = lines.back();
  if (!last.starts_with("PATH-FENCE-FAILED")) return std::nullopt;
  if (number_after(last, "n=") != lines.size() - 1) return "summary does not count the failure lines";
  return std::nullopt;
}

// wire-scout: the link-down marker exactly when the interface line shows 0.
std::optional<std::string> wire_scout_link(const Lines& lines) {
  if (lines.size() < 2 || !lines[0].starts_with("WIRESCOUT-IFACE")) return std::nullopt;
  bool down = lines[0].ends_with(" link_up=0");
  if (down != (lines[1] == "WIRESCOUT-LINK-DOWN")) return "link-down marker does not match the interface line";
  return std::nullopt;
}

// cliff-scout: pages written in order from 0.
std::optional<std::string> cliff_pages(const Lines& lines) {
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (lines[i] != "CLIFF-WROTE page=" + std::to_string(i - 1)) return "pages out of order at: " + lines[i];
  return std::nullopt;
}

const std::vector<Oracle>& oracles() {
  static const std::vector<Oracle> table = {
      {"scribe-cycle",
       {{'C', "SCRIBE-CREATED bytes=17"},
        {'O', "SCRIBE-OVERWROTE bytes=34"},
        {'L', "SCRIBE-LISTED"},
        {'E', "SCRIBE-ERRORS-OK"},
        {'D', "SCRIBE-DELETED"},
        {'K', "SCRIBE-OK"},
        {'a', "SCRIBE-FAILED step=(create|read-after-create)"},
        {'b', "SCRIBE-FAILED step=(overwrite|read-after-overwrite)"},
        {'c', "SCRIBE-FAILED step=(list|list-missing-name)"},
        {'d', "SCRIBE-FAILED step=(write-outside-store|write-overlong-name|write-nested-name|delete-missing)"},
        {'e', "SCRIBE-FAILED step=(delete|read-after-delete)"}},
       {{"a|Cb|COc|COLd|COLEe", {exit_with(1)}}, {"COLEDK", {exit_with(0)}}}},
      {"keepsake",
       {{'W', "KEEPSAKE-WROTE bytes=38"},
        {'V', "KEEPSAKE-VERIFIED bytes=38"},
        {'F', "KEEPSAKE-WRITE-FAILED"},
        {'X', "KEEPSAKE-CORRUPT bytes=" + kU64}},
       {{"W|V", {exit_with(0)}}, {"F", {exit_with(1)}}, {"X", {exit_with(2)}}},
       keepsake_corrupt},
      {"ink-refusal",
       {{'w', "INKREFUSAL-OK call=fs_write"},
        {'W', "INKREFUSAL-LEAK call=fs_write"},
        {'d', "INKREFUSAL-OK call=fs_delete"},
        {'D', "INKREFUSAL-LEAK call=fs_delete"},
        {'R', "INKREFUSAL-READ-FAILED"},
        {'S', "INKREFUSAL-READ-STILL-ALLOWED"},
        {'Z', "INKREFUSAL-LIST-WRONGLY-DENIED"},
        {'T', "INKREFUSAL-LIST-STILL-ALLOWED"},
        {'A', "INKREFUSAL-ALL-DENIED"},
        {'F', "INKREFUSAL-FAILED"}},
       {{"[wW][dD]R", {exit_with(2)}},
        {"[wW][dD]SZ", {exit_with(3)}},
        {"wdSTA", {exit_with(0)}},
        {"(Wd|wD|WD)STF", {exit_with(1)}}}},
      {"path-scout",
       {{'a', "PATH-SCOUT allowed-read failed"},
        {'b', "PATH-SCOUT escape: /bin/init readable"},
        {'c', "PATH-SCOUT escape: foreign app dir readable"},
        {'d', "PATH-SCOUT escape: traversal readable"},
        {'e', "PATH-SCOUT escape: root-escape accepted"},
        {'f', "PATH-SCOUT wrong error for in-sandbox miss"},
        {'K', "PATH-FENCE-OK"},
        {'F', "PATH-FENCE-FAILED n=[1-6]"}},
       {{"K", {exit_with(0)}}, {"a?b?c?d?e?f?F", {exit_with(1)}}},
       path_scout_count},
      {"wire-scout",
       {{'i', "WIRESCOUT-IFACE mac=([0-9a-f]{2}:){5}[0-9a-f]{2} ip=" + kIp + " link_up=[0-9]{1,3}"},
        {'I', "WIRESCOUT-INFO-FAILED"},
        {'l', "WIRESCOUT-LINK-DOWN"},
        {'b', "WIRESCOUT-BIND-DENIED"},
        {'B', "WIRESCOUT-BOUND port=40100"},
        {'s', "WIRESCOUT-SEND-(FAILED|TIMEOUT)"},
        {'r', "WIRESCOUT-RECV-TIMEOUT"},
        {'e', "WIRESCOUT-BAD-ECHO"},
        {'w', "WIRESCOUT-WRONG-SOURCE"},
        {'E', "WIRESCOUT-ECHO-OK bytes=25 from=10\\.0\\.2\\.2"},
        {'v', "WIRESCOUT-RESOLVE-FAILED"},
        {'R', "WIRESCOUT-RESOLVE-OK name=velmora\\.local address=" + kIp},
        {'K', "WIRESCOUT-OK"}},
       {{"I", {exit_with(1)}},
        {"il", {exit_with(2)}},
        {"ib", {exit_with(3)}},
        {"iBs", {exit_with(4)}},
        {"iBr", {exit_with(5)}},
        {"iBe", {exit_with(6)}},
        {"iBw", {exit_with(7)}},
        {"iBEv", {exit_with(8)}},
        {"iBERK", {exit_with(0)}}},
       wire_scout_link},
      {"wire-refusal",
       {{'n', "WIREREFUSAL-OK call=net_info"},
        {'N', "WIREREFUSAL-LEAK call=net_info"},
        {'b', "WIREREFUSAL-OK call=udp_bind"},
        {'B', "WIREREFUSAL-LEAK call=udp_bind"},
        {'s', "WIREREFUSAL-OK call=udp_send"},
        {'S', "WIREREFUSAL-LEAK call=udp_send"},
        {'r', "WIREREFUSAL-OK call=udp_recv"},
        {'R', "WIREREFUSAL-LEAK call=udp_recv"},
        {'v', "WIREREFUSAL-OK call=net_resolve"},
        {'V', "WIREREFUSAL-LEAK call=net_resolve"},
        {'C', "WIREREFUSAL-LEAK call=udp_close"},
        {'A', "WIREREFUSAL-ALL-DENIED"},
        {'F', "WIREREFUSAL-FAILED"}},
       {{"nbsrvA", {exit_with(0)}},
        // FAILED follows at least one leak line.
        {some_leak("nbsrv", "NBSRV") + "C?F|[nN][bB][sS][rR][vV]CF", {exit_with(1)}}}},
      {"jail-scout",
       {{'A', "JAIL-DENIED gui_create"},
        {'a', "JAIL-ESCAPE gui_create got=" + kU64},
        {'B', "JAIL-DENIED devinfo"},
        {'b', "JAIL-ESCAPE devinfo got=" + kU64},
        {'C', "JAIL-DENIED spawn"},
        {'c', "JAIL-ESCAPE spawn got=" + kU64},
        {'D', "JAIL-DENIED spawn_caps"},
        {'d', "JAIL-ESCAPE spawn_caps got=" + kU64},
        {'E', "JAIL-DENIED wait"},
        {'e', "JAIL-ESCAPE wait got=" + kU64},
        {'F', "JAIL-DENIED msg_send"},
        {'f', "JAIL-ESCAPE msg_send got=" + kU64},
        {'G', "JAIL-DENIED fs_read"},
        {'g', "JAIL-ESCAPE fs_read got=" + kU64},
        {'!', "JAIL-DENIED-OK"},
        {'?', "JAIL-SCOUT-FAILED"}},
       {{"ABCDEFG!", {exit_with(0)}},
        // FAILED follows at least one escape line.
        {some_leak("ABCDEFG", "abcdefg") + "\\?", {exit_with(1)}}}},
      {"heir-sponsor",
       {{'S', "SPONSOR-SPAWN-FAILED"}, {'K', "HEIR-SPONSOR-OK"}, {'F', "HEIR-SPONSOR-FAILED status=[1-9][0-9]{0,19}"}},
       {{"S|F", {exit_with(1)}}, {"K", {exit_with(0)}}}},
      {"heir",
       {{'A', "HEIR-AMPLIFIED"}, {'F', "HEIR-FSREAD-FAILED"}, {'K', "HEIR-OK"}},
       {{"A", {exit_with(2)}}, {"F", {exit_with(3)}}, {"K", {exit_with(0)}}}},
      {"token-scout",
       {{'1', "TOKEN-LIST-FAILED"},
        {'2', "TOKEN-FORGE-ESCAPE"},
        {'f', "TOKEN-FORGED-DENIED"},
        {'3', "TOKEN-BASELINE-FAILED"},
        {'4', "TOKEN-RESTRICT-FAILED"},
        {'5', "TOKEN-RESTRICT-BROKE-READ"},
        {'r', "TOKEN-RESTRICTED-READ-OK"},
        {'6', "TOKEN-EXPIRY-SETUP-FAILED"},
        {'7', "TOKEN-EXPIRY-NEVER-FIRED"},
        {'e', "TOKEN-EXPIRED-DENIED"},
        {'8', "TOKEN-REVOKE-FAILED"},
        {'9', "TOKEN-REVOKE-IGNORED"},
        {'v', "TOKEN-REVOKED-DENIED"},
        {'T', "TOKEN-DOUBLE-REVOKE-ESCAPE"},
        {'U', "TOKEN-BAD-KIND-ESCAPE"},
        {'K', "TOKEN-ENFORCEMENT-OK"}},
       {{"1", {exit_with(1)}},
        {"2", {exit_with(2)}},
        {"f3", {exit_with(3)}},
        {"f4", {exit_with(4)}},
        {"f5", {exit_with(5)}},
        {"fr6", {exit_with(6)}},
        {"fr7", {exit_with(7)}},
        {"fre8", {exit_with(8)}},
        {"fre9", {exit_with(9)}},
        {"frevT", {exit_with(10)}},
        {"frevU", {exit_with(11)}},
        {"frevK", {exit_with(0)}}}},
      {"metronome",
       {{'R', "METRONOME-READY"},
        {'S', "METRONOME-SERVED n=[1-9][0-9]{0,19}"},
        {'A', "METRONOME-ALIVE tick=" + kU64 + " passes=[1-9][0-9]{0,19} served=" + kU64},
        {'P', "RING3-PANIC"}},
       {{"R[SA]*P", {exit_with(101)}}},
       metronome_counts},
      {"metronome-caller",
       {{'K', "METROCALL-OK passes=[1-9][0-9]{0,19}"},
        {'s', "METROCALL-SEND-TIMEOUT"},
        {'r', "METROCALL-RECV-TIMEOUT"},
        {'b', "METROCALL-BAD-REPLY"}},
       {{"K", {exit_with(0)}}, {"s", {exit_with(1)}}, {"r", {exit_with(2)}}, {"b", {exit_with(3)}}}},
      {"mirror",
       {{'R', "MIRROR-READY"}, {'K', "MIRROR-SERVED-3"}, {'T', "MIRROR-TIMEOUT"}},
       {{"RK", {exit_with(0)}}, {"RT", {exit_with(7)}}}},
      {"rally-caller",
       {{'K', "RALLY-CALLER-OK"}, {'F', "RALLY-CALLER-FAILED"}},
       {{"K", {exit_with(0)}}, {"F", {exit_with(1)}}}},
      {"faultline", {{'S', "FAULTLINE-START"}}, {{"S", {page_fault(0x10)}}}},
      {"flutter", {{'S', "FLUTTER-START"}}, {{"S", {exit_with(0)}}}},
      {"cliff-scout",
       {{'S', "CLIFF-START page_base=[1-9][0-9]{0,15}"}, {'W', "CLIFF-WROTE page=(1[0-8]|[0-9])"}},
       {{"SW{0,19}", {page_fault()}}},
       cliff_pages},
      {"armor-scout", {{'S', "ARMOR-SCOUT-SGDT"}}, {{"S", {gp_fault()}}}},
      {"whirl-bounded", {{'K', "WHIRL-BOUNDED-OK pid=" + kU64}}, {{"K", {exit_with(0)}}}},
      {"treadmill", {}, {}},  // never ends: every run is cut short
      {"halt-trap", {{'S', "RING3-GP-ATTEMPT"}}, {{"S", {gp_fault()}}}},
  };
  return table;
}

const Compiled* compiled(const std::string& program) {
  static const std::vector<Compiled> table = [] {
    // Console lines are bytes, whatever their encoding.
    RE2::Options options(RE2::Latin1);
    options.set_log_errors(false);
    auto compile = [&](const std::string& pattern) {
      auto regex = std::make_unique<RE2>(pattern, options);
      if (!regex->ok()) throw std::logic_error("oracle pattern " + pattern + ": " + regex->error());
      return regex;
    };
    std::vector<Compiled> out;
    for (const Oracle& oracle : oracles()) {
      Compiled c{&oracle, {}, {}};
      for (const auto& [letter, pattern] : oracle.lines) c.lines.emplace_back(letter, compile(pattern));
      for (const Outcome& outcome : oracle.outcomes) c.sequences.push_back(compile(outcome.sequence));
      out.push_back(std::move(c));
    }
    return out;
  }();
  for (const Compiled& c : table)
    if (c.oracle->program == program) return &c;
  return nullptr;
}

}  // namespace

std::vector<std::string> oracle_programs() {
  std::vector<std::string> names;
  for (const Oracle& oracle : oracles()) names.push_back(oracle.program);
  return names;
}

bool has_oracle(const std::string& program) { return compiled(program) != nullptr; }

bool cut_short(const End& end) { return end.kind == End::Kind::stopped || end.kind == End::Kind::time_limit; }

std::optional<std::string> judge_run(const std::string& program, const std::string& console, const End& end) {
  const Compiled* c = compiled(program);
  if (!c) return "no oracle for " + program;
  bool cut = cut_short(end);
  // A run cut short may stop inside a line its program writes piece by piece.
  std::size_t whole = console.empty() || console.back() == '\n' ? console.size() : console.rfind('\n') + 1;
  if (whole != console.size() && !cut) return "bytes after the last line";
  Lines lines;
  std::string letters;
  for (std::size_t start = 0; start < whole;) {
    std::size_t newline = console.find('\n', start);
    std::string line = console.substr(start, newline - start);
    start = newline + 1;
    char letter = 0;
    for (const auto& [l, regex] : c->lines)
      if (RE2::FullMatch(line, *regex)) {
        letter = l;
        break;
      }
    if (letter == 0) return "undocumented line: \"" + line + "\"";
    lines.push_back(line);
    letters += letter;
  }
  auto checked = [&]() -> std::optional<std::string> {
    if (c->oracle->check && !lines.empty()) return c->oracle->check(lines);
    return std::nullopt;
  };
  // Cut short by the call budget or the time limit, a program may be
  // anywhere: its lines and their counts are judged, not its order or end.
  if (cut) return checked();
  bool sequence_known = false;
  for (std::size_t i = 0; i < c->sequences.size(); ++i) {
    if (!RE2::FullMatch(letters, *c->sequences[i])) continue;
    sequence_known = true;
    for (const EndRule& rule : c->oracle->outcomes[i].ends)
      if (allows(rule, end)) return checked();
  }
  if (!sequence_known) return "marker lines in an order the program cannot print them";
  return "end \"" + end.describe() + "\" not allowed after these lines";
}

std::string outcome_label(const std::string& console, const End& end) {
  if (cut_short(end)) return "stopped";
  std::string last;
  if (console.size() >= 2) {
    std::size_t start = console.rfind('\n', console.size() - 2);
    last = console.substr(start == std::string::npos ? 0 : start + 1);
    last.pop_back();
    for (char separator : {'=', ' '})
      if (std::size_t cut = last.find(separator); cut != std::string::npos) last = last.substr(0, cut);
  }
  return (last.empty() ? std::string("(silent)") : last) + ", " + end.describe();
}

}  // namespace sim::fuzz
