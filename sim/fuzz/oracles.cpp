#include "fuzz/oracles.hpp"

#include <functional>
#include <regex>

namespace sim::fuzz {

namespace {

struct EndRule {
  End::Kind kind;
  std::optional<u64> value;  // exit status or fault address; nothing: any
};

EndRule exit_with(u64 status) { return {End::Kind::exited, status}; }
// Ended at the call budget or the time limit while still polling or serving.
EndRule stopped() { return {End::Kind::stopped, std::nullopt}; }
EndRule page_fault(std::optional<u64> address = std::nullopt) { return {End::Kind::page_fault, address}; }
EndRule gp_fault() { return {End::Kind::gp_fault, std::nullopt}; }

bool allows(const EndRule& rule, const End& end) {
  End::Kind kind = end.kind == End::Kind::time_limit ? End::Kind::stopped : end.kind;
  return rule.kind == kind && (!rule.value || *rule.value == end.value);
}

struct Outcome {
  std::string sequence;  // a regular expression over the line letters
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
  std::vector<std::pair<char, std::regex>> lines;
  std::vector<std::regex> sequences;
};

const std::string kU64 = "(0|[1-9][0-9]{0,19})";
const std::string kIp = "[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}";

u64 number_after(const std::string& line, const std::string& key) {
  std::size_t at = line.find(key);
  return std::stoull(line.substr(at + key.size()));
}

// metronome: served counts 1, 2, 3, ...; every liveness line shows the
// served count so far, a larger pass count than the one before, and a tick
// at least 200 after the one before.
std::optional<std::string> metronome_counts(const Lines& lines) {
  u64 served = 0, last_passes = 0, last_tick = 0;
  bool alive_seen = false;
  for (const std::string& line : lines) {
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
        // -4 (18446744073709551612) means a first run, never corruption.
        {'X', "KEEPSAKE-CORRUPT bytes=(?!18446744073709551612$)" + kU64}},
       {{"W|V", {exit_with(0)}}, {"F", {exit_with(1)}}, {"X", {exit_with(2)}}}},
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
       {{"K", {exit_with(0)}}, {"(?=.)a?b?c?d?e?f?F", {exit_with(1)}}},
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
        {"iB", {stopped()}},  // still sending or waiting for the echo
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
       {{"nbsrvA", {exit_with(0)}}, {"(?!nbsrvF)[nN][bB][sS][rR][vV]C?F", {exit_with(1)}}}},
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
       {{"ABCDEFG!", {exit_with(0)}}, {"(?!ABCDEFG)[Aa][Bb][Cc][Dd][Ee][Ff][Gg]\\?", {exit_with(1)}}}},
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
        {"fr", {stopped()}},  // still waiting for the expiry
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
       {{"R[SA]*", {stopped()}}, {"R[SA]*P", {exit_with(101)}}},
       metronome_counts},
      {"metronome-caller",
       {{'K', "METROCALL-OK passes=[1-9][0-9]{0,19}"},
        {'s', "METROCALL-SEND-TIMEOUT"},
        {'r', "METROCALL-RECV-TIMEOUT"},
        {'b', "METROCALL-BAD-REPLY"}},
       {{"K", {exit_with(0)}}, {"s", {exit_with(1)}}, {"r", {exit_with(2)}}, {"b", {exit_with(3)}},
        {"", {stopped()}}}},
      {"mirror",
       {{'R', "MIRROR-READY"}, {'K', "MIRROR-SERVED-3"}, {'T', "MIRROR-TIMEOUT"}},
       {{"R", {stopped()}}, {"RK", {exit_with(0)}}, {"RT", {exit_with(7)}}}},
      {"rally-caller",
       {{'K', "RALLY-CALLER-OK"}, {'F', "RALLY-CALLER-FAILED"}},
       {{"K", {exit_with(0)}}, {"F", {exit_with(1)}}, {"", {stopped()}}}},
      {"faultline", {{'S', "FAULTLINE-START"}}, {{"S", {page_fault(0x10)}}}},
      {"flutter", {{'S', "FLUTTER-START"}}, {{"S", {exit_with(0)}}}},
      {"cliff-scout",
       {{'S', "CLIFF-START page_base=[1-9][0-9]{0,15}"}, {'W', "CLIFF-WROTE page=(1[0-8]|[0-9])"}},
       {{"SW{0,19}", {page_fault()}}},
       cliff_pages},
      {"armor-scout", {{'S', "ARMOR-SCOUT-SGDT"}}, {{"S", {gp_fault()}}}},
      {"whirl-bounded", {{'K', "WHIRL-BOUNDED-OK pid=" + kU64}}, {{"K", {exit_with(0)}}}},
      {"treadmill", {}, {{"", {stopped()}}}},
      {"halt-trap", {{'S', "RING3-GP-ATTEMPT"}}, {{"S", {gp_fault()}}}},
  };
  return table;
}

const Compiled* compiled(const std::string& program) {
  static const std::vector<Compiled> table = [] {
    std::vector<Compiled> out;
    for (const Oracle& oracle : oracles()) {
      Compiled c{&oracle, {}, {}};
      for (const auto& [letter, pattern] : oracle.lines) c.lines.emplace_back(letter, std::regex(pattern));
      for (const Outcome& outcome : oracle.outcomes) c.sequences.emplace_back(outcome.sequence);
      out.push_back(std::move(c));
    }
    return out;
  }();
  for (const Compiled& c : table)
    if (c.oracle->program == program) return &c;
  return nullptr;
}

}  // namespace

const std::vector<std::string>& fuzzed_programs() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Oracle& oracle : oracles()) out.push_back(oracle.program);
    return out;
  }();
  return names;
}

std::optional<std::string> judge_run(const std::string& program, const std::string& console, const End& end) {
  const Compiled* c = compiled(program);
  if (!c) return "no oracle for " + program;
  if (!console.empty() && console.back() != '\n') return "bytes after the last line";
  Lines lines;
  std::string letters;
  for (std::size_t start = 0; start < console.size();) {
    std::size_t newline = console.find('\n', start);
    std::string line = console.substr(start, newline - start);
    start = newline + 1;
    char letter = 0;
    for (const auto& [l, regex] : c->lines)
      if (std::regex_match(line, regex)) {
        letter = l;
        break;
      }
    if (letter == 0) return "undocumented line: \"" + line + "\"";
    lines.push_back(line);
    letters += letter;
  }
  bool sequence_known = false;
  for (std::size_t i = 0; i < c->sequences.size(); ++i) {
    if (!std::regex_match(letters, c->sequences[i])) continue;
    sequence_known = true;
    for (const EndRule& rule : c->oracle->outcomes[i].ends)
      if (allows(rule, end)) {
        if (c->oracle->check && !lines.empty())
          if (auto problem = c->oracle->check(lines)) return problem;
        return std::nullopt;
      }
  }
  if (!sequence_known) return "marker lines in an order the program cannot print them";
  return "end \"" + end.describe() + "\" not allowed after these lines";
}

std::string outcome_label(const std::string& console, const End& end) {
  if (end.kind == End::Kind::stopped || end.kind == End::Kind::time_limit) return "stopped";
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
