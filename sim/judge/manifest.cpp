/*
 * Reads a boot manifest from JSON text into a Manifest and throws ManifestError on any key or
 * value it does not accept. parse_manifest checks the top-level keys, then hands each element of
 * "programs" to parse_entry. parse_entry checks the entry's keys against a fixed list and reads
 * program, profile and service. It then layers the entry's settings over the caller's defaults
 * with parse_settings and reads "expect" with parse_expectation. Line patterns are compiled while
 * reading, so a bad regular expression fails the load rather than the judging.
 */
#include "judge/manifest.hpp"


#include <charconv>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "model/calls.hpp"
#include "model/kernel.hpp"
#include "model/text.hpp"

namespace sim {

namespace {

using json = nlohmann::json;

// Every message starts "manifest " plus the place, e.g. "manifest entry 2 (flutter): ...". Being
// noreturn lets callers use it where a value would otherwise be needed.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw ManifestError("manifest " + where + ": " + what);
}

// Decimal by default, hexadecimal after a "0x" prefix: "42" and "0x2a" both give 42. The empty
// check after the prefix makes a bare "0x" fail, and the end check makes trailing text such as "42
// " fail. An uppercase "0X2a" parses "0" in base 10 and then fails the end check.
std::optional<u64> parse_number(std::string_view text) {
  u64 value = 0;
  int base = 10;
  if (text.starts_with("0x")) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// settings arrives by value holding the defaults, and each key present overrides one field, so an
// entry giving none returns the defaults unchanged.
ProgramSettings parse_settings(const std::string& where, const json& entry, ProgramSettings settings) {
  if (entry.contains("stack_pages")) {
    const json& v = entry["stack_pages"];
    // is_number_unsigned refuses negatives and fractions, so stack_pages is a whole number from 1
    // to 4096.
    if (!v.is_number_unsigned() || v.get<u64>() == 0 || v.get<u64>() > 4096)
      fail(where, "\"stack_pages\" must be from 1 to 4096");
    settings.stack_pages = v.get<u64>();
  }
  if (entry.contains("guard")) {
    if (!entry["guard"].is_boolean()) fail(where, "\"guard\" must be true or false");
    settings.guard = entry["guard"].get<bool>();
  }
  if (entry.contains("umip")) {
    if (!entry["umip"].is_boolean()) fail(where, "\"umip\" must be true or false");
    settings.umip = entry["umip"].get<bool>();
  }
  if (entry.contains("address_space_mib")) {
    const json& v = entry["address_space_mib"];
    if (!v.is_number_unsigned() || v.get<u64>() < 16 || v.get<u64>() > 65536)
      fail(where, "\"address_space_mib\" must be from 16 to 65536");
    // Mebibytes to bytes: 256 becomes 268435456. The 65536 cap keeps the result at 2^36, well
    // inside 64 bits.
    settings.address_space_bytes = v.get<u64>() << 20;
  }
  if (entry.contains("time_limit_seconds")) {
    const json& v = entry["time_limit_seconds"];
    // Any JSON number, fractions such as 0.5 included. Zero, negatives and anything above
    // kMaxTimeLimitSeconds fail.
    if (!v.is_number() || !(v.get<double>() > 0 && v.get<double>() <= kMaxTimeLimitSeconds))
      fail(where, "\"time_limit_seconds\" must be above 0 and at most 86400");
    settings.time_limit_seconds = v.get<double>();
  }
  return settings;
}

// LinePattern reports a bad source with std::invalid_argument. It is rethrown as a ManifestError
// carrying the pattern, so callers see one error type.
LinePattern parse_pattern(const std::string& where, const std::string& source) {
  try {
    return LinePattern(source);
  } catch (const std::invalid_argument& error) {
    fail(where, "bad line pattern /" + source + "/: " + error.what());
  }
}

// Keys are handled in the order items() yields them. The console-versus-lines conflict can only be
// judged once all keys are read, so it is checked after the loop.
Expectation parse_expectation(const std::string& where, const json& value) {
  if (!value.is_object()) fail(where, "\"expect\" must be an object");
  Expectation expect;
  for (const auto& [key, field] : value.items()) {
    if (key == "console") {
      if (!field.is_string()) fail(where, "\"console\" must be a string");
      expect.console = field.get<std::string>();
    } else if (key == "lines") {
      if (!field.is_array()) fail(where, "\"lines\" must be a list of patterns");
      for (const json& line : field) {
        if (!line.is_string()) fail(where, "\"lines\" must be a list of patterns");
        expect.lines.push_back(parse_pattern(where, line.get<std::string>()));
      }
    } else if (key == "then") {
      if (!field.is_string()) fail(where, "\"then\" must be a pattern");
      expect.then = parse_pattern(where, field.get<std::string>());
    } else if (key == "end") {
      if (!field.is_string()) fail(where, "\"end\" must be a string");
      // ExpectedEnd::parse returns nothing for an unrecognised text, which becomes the "unknown
      // end" error.
      expect.end = ExpectedEnd::parse(field.get<std::string>());
      if (!expect.end) fail(where, "unknown end \"" + field.get<std::string>() + "\"");
    } else if (key == "calls") {
      if (!field.is_object()) fail(where, "\"calls\" maps call names to counts");
      for (const auto& [name, count] : field.items()) {
        bool known = false;
        // Each name must appear in the call table, so a misspelt name fails the load instead of
        // being judged against a count of zero.
        for (const CallInfo& info : all_calls()) known = known || info.name == name;
        if (!known) fail(where, "no call named \"" + name + "\"");
        if (!count.is_number_unsigned()) fail(where, "call counts must be numbers");
        expect.calls[name] = count.get<u64>();
      }
    } else if (key == "each_run" || key == "gives_up") {
      if (!field.is_boolean()) fail(where, "\"" + key + "\" must be true or false");
      (key == "each_run" ? expect.each_run : expect.gives_up) = field.get<bool>();
    } else {
      fail(where, "unknown key \"" + key + "\" in \"expect\"");
    }
  }
  // An empty "lines" list counts as not given, so "console" together with "lines": [] is accepted.
  if (expect.console && !expect.lines.empty()) fail(where, "give \"console\" or \"lines\", not both");
  return expect;
}

// index is zero-based but messages count from 1. Once the program is known its name is appended,
// giving places like "entry 3 (treadmill)".
ProgramEntry parse_entry(std::size_t index, const json& entry, const ProgramSettings& defaults) {
  std::string where = "entry " + std::to_string(index + 1);
  if (!entry.is_object()) fail(where, "an entry must be an object");
  static const char* const kKeys[] = {"program", "about", "profile", "service", "stack_pages", "guard",
                                      "umip", "time_limit_seconds", "address_space_mib", "expect"};
  for (const auto& [key, value] : entry.items()) {
    bool known = false;
    // Unknown keys fail before any value is read, so a misspelt setting is never silently ignored.
    for (const char* k : kKeys) known = known || key == k;
    if (!known) fail(where, "unknown key \"" + key + "\"");
  }
  ProgramEntry result;
  if (!entry.contains("program") || !entry["program"].is_string() || entry["program"].get<std::string>().empty())
    fail(where, "\"program\" must name a program");
  result.program = entry["program"].get<std::string>();
  where += " (" + result.program + ")";
  if (entry.contains("about") && !entry["about"].is_string()) fail(where, "\"about\" must be a string");
  if (entry.contains("profile")) {
    auto profile = entry["profile"].is_string() ? parse_profile(entry["profile"].get<std::string>())
                                                : std::nullopt;
    // A non-string profile becomes nullopt and fails like an unknown name. The child profile
    // parses but is refused for an entry. dump() prints the value as JSON, quotes included.
    if (!profile || *profile == Profile::child) fail(where, "unknown profile " + entry["profile"].dump());
    result.profile = *profile;
  }
  if (entry.contains("service")) {
    if (!entry["service"].is_boolean()) fail(where, "\"service\" must be true or false");
    result.service = entry["service"].get<bool>();
  }
  result.settings = parse_settings(where, entry, defaults);
  if (entry.contains("expect")) result.expect = parse_expectation(where, entry["expect"]);
  return result;
}

}  // namespace

// Texts are tried in a fixed order and the first match wins. "exit 3" sets value 3, and "page
// fault at 0x1000" sets 4096. Plain "page fault" leaves value empty, so any address matches. A bad
// number yields nothing rather than a looser match.
std::optional<ExpectedEnd> ExpectedEnd::parse(std::string_view text) {
  using K = End::Kind;
  if (text.starts_with("exit ")) {
    auto status = parse_number(text.substr(5));
    if (!status) return std::nullopt;
    return ExpectedEnd{K::exited, status, {}};
  }
  if (text == "page fault") return ExpectedEnd{K::page_fault, std::nullopt, {}};
  if (text.starts_with("page fault at ")) {
    auto address = parse_number(text.substr(14));
    if (!address) return std::nullopt;
    return ExpectedEnd{K::page_fault, address, {}};
  }
  if (text == "general-protection fault") return ExpectedEnd{K::gp_fault, std::nullopt, {}};
  // Each listed exception followed by exactly " fault" gives cpu_fault, with the exception kept in
  // what: "debug fault" gives what "debug". Other exception names are not recognised.
  for (std::string_view exception : {"invalid-opcode", "breakpoint", "debug", "arithmetic"})
    if (text.starts_with(exception) && text.substr(exception.size()) == " fault")
      return ExpectedEnd{K::cpu_fault, std::nullopt, std::string(exception)};
  if (text == "not started") return ExpectedEnd{K::not_started, std::nullopt, {}};
  // The size test requires text after "killed: ". That text becomes what, which matches later
  // compares exactly.
  if (text.starts_with("killed: ") && text.size() > 8) return ExpectedEnd{K::killed, std::nullopt, std::string(text.substr(8))};
  if (text == "killed at time limit") return ExpectedEnd{K::time_limit, std::nullopt, {}};
  // Both spellings map to stopped, and describe always writes "still running".
  if (text == "running" || text == "still running") return ExpectedEnd{K::stopped, std::nullopt, {}};
  return std::nullopt;
}

// Words the kinds parse produces the same way parse reads them. The remaining kinds are worded by
// End::describe with value 0 and what, so expected and actual ends read alike.
std::string ExpectedEnd::describe() const {
  switch (kind) {
    // parse always gives an exited expectation a status; value_or(0) covers one built without it.
    case End::Kind::exited: return "exit " + std::to_string(value.value_or(0));
    case End::Kind::page_fault: return value ? "page fault at " + hex(*value) : "page fault";
    case End::Kind::stopped: return "still running";
    case End::Kind::not_started: return "not started";
    default: return End{kind, 0, what}.describe();
  }
}

// Top-level keys are checked before "programs" is, so an unknown key is reported even when
// "programs" is missing.
Manifest parse_manifest(std::string_view json_text, const ProgramSettings& defaults) {
  json document;
  try {
    document = json::parse(json_text);
  } catch (const json::parse_error& error) {
    throw ManifestError(std::string("manifest is not valid JSON: ") + error.what());
  }
  if (!document.is_object()) throw ManifestError("a manifest is an object with a \"programs\" list");
  Manifest manifest;
  for (const auto& [key, value] : document.items()) {
    if (key == "programs") continue;
    // The boot-wide limit has the same range as the per-program one. Without the key the Manifest
    // keeps its default.
    if (key == "time_limit_seconds") {
      if (!value.is_number() || !(value.get<double>() > 0 && value.get<double>() <= kMaxTimeLimitSeconds))
        fail("", "\"time_limit_seconds\" must be above 0 and at most 86400");
      manifest.time_limit_seconds = value.get<double>();
      continue;
    }
    throw ManifestError("manifest: unknown key \"" + key + "\"");
  }
  if (!document.contains("programs") || !document["programs"].is_array())
    throw ManifestError("manifest: \"programs\" must be a list");
  const json& programs = document["programs"];
  // Each runs as a live process from the start, and no more than kMaxLive
  // may live at once.
  if (programs.size() > kMaxLive)
    throw ManifestError("manifest: at most " + std::to_string(kMaxLive) + " programs, not " +
                        std::to_string(programs.size()));
  // Entries are parsed in order and the first bad one throws, so a manifest loads whole or not at
  // all.
  for (std::size_t i = 0; i < programs.size(); ++i) {
    manifest.programs.push_back(parse_entry(i, programs[i], defaults));
    // about is keyed by program name, so if two entries name the same program, the later one's
    // text replaces the earlier's. parse_entry has already checked that it is a string.
    if (programs[i].contains("about"))
      manifest.about[manifest.programs.back().program] = programs[i]["about"].get<std::string>();
  }
  return manifest;
}

}  // namespace sim
