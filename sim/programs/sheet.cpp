/*
 * Reads a program's sheet text into a Sheet and turns its expectations back into JSON. Every check
 * goes through a Reader bound to the sheet's path, so each refusal throws SheetError naming that
 * path and the offending field. parse_sheet reads the top-level keys in a fixed order: "lines"
 * comes before "expect", "after_restart" and "signs", because those look up letters through
 * Sheet::line. expect_json and either_expect_json replace letters with the lines' sound patterns
 * and add the remaining expectation fields through with_rest.
 */
#include "programs/sheet.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "model/calls.hpp"
#include "programs/checks.hpp"

namespace sim {

namespace {

using json = nlohmann::ordered_json;

// Named pieces of patterns: a decimal u64 without leading zeros, a dotted
// IPv4 address.
constexpr std::pair<std::string_view, std::string_view> kPlaceholders[] = {
    {"{u64}", "(0|[1-9][0-9]{0,19})"},
    {"{ip}", "[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}"},
};

// Each accessor checks the JSON value's type and calls fail, which always throws, so a method
// returns only for a value of the right kind.
class Reader {
 public:
  explicit Reader(const std::string& program) : where_("user/" + program + "/sheet.json") {}

  // The message reads as "user/<program>/sheet.json: <what>".
  [[noreturn]] void fail(const std::string& what) const { throw SheetError(where_ + ": " + what); }

  std::string text(const json& value, const std::string& field) const {
    if (!value.is_string()) fail("\"" + field + "\" must be a string");
    return value.get<std::string>();
  }

  bool flag(const json& value, const std::string& field) const {
    if (!value.is_boolean()) fail("\"" + field + "\" must be true or false");
    return value.get<bool>();
  }

  // A pattern with its placeholders expanded, refused when it is none.
  std::string pattern(const json& value, const std::string& field) const {
    std::string source = text(value, field);
    for (const auto& [name, piece] : kPlaceholders)
      for (std::size_t at = source.find(name); at != std::string::npos; at = source.find(name, at + piece.size()))
        source.replace(at, name.size(), piece);
    try {
      // The temporary LinePattern is built only to see whether it throws; the expanded source text
      // is what the method returns.
      LinePattern{source};
    } catch (const std::invalid_argument& error) {
      fail("\"" + field + "\" is no pattern (" + error.what() + "): " + source);
    }
    return source;
  }

  ExpectedEnd end(const json& value, const std::string& field) const {
    std::optional<ExpectedEnd> parsed = ExpectedEnd::parse(text(value, field));
    // text has already refused a non-string, so this branch covers only a string that
    // ExpectedEnd::parse does not know, shown with its JSON quotes.
    if (!parsed) fail("\"" + field + "\": unknown end " + value.dump());
    return *parsed;
  }

  // Also refuses a non-object. An empty field means the top level, and the message then names no
  // field.
  void only_keys(const json& object, const std::string& field, std::initializer_list<std::string_view> keys) const {
    if (!object.is_object()) fail("\"" + field + "\" must be an object");
    for (const auto& [key, value] : object.items())
      if (std::find(keys.begin(), keys.end(), key) == keys.end())
        fail("unknown key \"" + key + "\"" + (field.empty() ? "" : " in \"" + field + "\""));
  }

 private:
  std::string where_;
};

char letter_of(const Reader& reader, const std::string& key) {
  // Accepts exactly one character from '!' to '~'. Space and control bytes fail, and on a signed
  // char any byte above 0x7F is negative and fails the first test.
  if (key.size() != 1 || key[0] <= ' ' || key[0] > '~')
    reader.fail("a line's letter is one printable character, not \"" + key + "\"");
  return key[0];
}

// Each entry is either a bare pattern string or an object with "pattern" and optional "sound" and
// "platform". ordered_json keeps the entries in document order.
std::vector<SheetLine> read_lines(const Reader& reader, const json& value) {
  if (!value.is_object()) reader.fail("\"lines\" maps letters to line patterns");
  std::vector<SheetLine> lines;
  for (const auto& [key, line] : value.items()) {
    SheetLine out;
    out.letter = letter_of(reader, key);
    const std::string field = "lines." + key;
    if (line.is_object()) {
      reader.only_keys(line, field, {"pattern", "sound", "platform"});
      if (!line.contains("pattern")) reader.fail("\"" + field + "\" needs a \"pattern\"");
      out.pattern = reader.pattern(line["pattern"], field + ".pattern");
      if (line.contains("sound")) out.sound = reader.pattern(line["sound"], field + ".sound");
      if (line.contains("platform")) out.platform = reader.flag(line["platform"], field + ".platform");
    } else {
      out.pattern = reader.pattern(line, field);
    }
    // A line without its own sound pattern uses its pattern as its sound.
    if (out.sound.empty()) out.sound = out.pattern;
    lines.push_back(std::move(out));
  }
  return lines;
}

// "end" may be one end or a non-empty list of ends. "letters" is a pattern over the line letters,
// with placeholders expanded like any other pattern.
std::vector<SheetOutcome> read_outcomes(const Reader& reader, const json& value) {
  if (!value.is_array()) reader.fail("\"outcomes\" must be a list");
  std::vector<SheetOutcome> outcomes;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const json& item = value[i];
    const std::string field = "outcomes[" + std::to_string(i) + "]";
    reader.only_keys(item, field, {"letters", "end", "note"});
    if (!item.contains("letters") || !item.contains("end")) reader.fail("\"" + field + "\" needs \"letters\" and \"end\"");
    SheetOutcome outcome;
    outcome.letters = reader.pattern(item["letters"], field + ".letters");
    const json& ends = item["end"];
    if (ends.is_array()) {
      for (const json& end : ends) outcome.ends.push_back(reader.end(end, field + ".end"));
      if (outcome.ends.empty()) reader.fail("\"" + field + ".end\" names no end");
    } else {
      outcome.ends.push_back(reader.end(ends, field + ".end"));
    }
    // The note is only type-checked. Its value is not kept.
    if (item.contains("note")) reader.text(item["note"], field + ".note");
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

SheetExpectation read_expectation(const Reader& reader, const Sheet& sheet, const json& value,
                                  const std::string& field) {
  reader.only_keys(value, field, {"letters", "console", "then", "end", "calls", "each_run", "gives_up"});
  SheetExpectation expect;
  // Refuses both "letters" and "console" together, and neither of them.
  if (value.contains("letters") == value.contains("console"))
    reader.fail("\"" + field + "\" gives either \"letters\" or \"console\"");
  if (value.contains("letters")) {
    expect.letters = reader.text(value["letters"], field + ".letters");
    for (char letter : *expect.letters)
      if (!sheet.line(letter)) reader.fail("\"" + field + ".letters\": no line '" + std::string(1, letter) + "'");
  } else {
    expect.console = reader.text(value["console"], field + ".console");
  }
  if (value.contains("then")) {
    std::string then = reader.text(value["then"], field + ".then");
    // The letter check comes before the console check, so a "then" on a console expectation with a
    // bad letter reports the letter.
    if (then.size() != 1 || !sheet.line(then[0])) reader.fail("\"" + field + ".then\" must be one line's letter");
    if (expect.console) reader.fail("\"" + field + "\": \"then\" goes with \"letters\"");
    expect.then = then[0];
  }
  if (!value.contains("end")) reader.fail("\"" + field + "\" needs an \"end\"");
  expect.end = reader.end(value["end"], field + ".end");
  // Safe to read as a string: reader.end above has already refused a non-string. The raw text is
  // kept so with_rest can write it back unchanged.
  expect.end_text = value["end"].get<std::string>();
  if (value.contains("calls")) {
    const json& calls = value["calls"];
    if (!calls.is_object()) reader.fail("\"" + field + ".calls\" maps call names to counts");
    for (const auto& [name, count] : calls.items()) {
      bool known = false;
      // Each call name is matched by a linear scan over all_calls(). A repeated name in the JSON
      // object would overwrite the earlier count.
      for (const CallInfo& info : all_calls()) known = known || info.name == name;
      if (!known) reader.fail("\"" + field + ".calls\": no call named \"" + name + "\"");
      if (!count.is_number_unsigned()) reader.fail("\"" + field + ".calls\": counts are numbers");
      expect.calls[name] = count.get<u64>();
    }
  }
  if (value.contains("each_run")) expect.each_run = reader.flag(value["each_run"], field + ".each_run");
  if (value.contains("gives_up")) expect.gives_up = reader.flag(value["gives_up"], field + ".gives_up");
  return expect;
}

// The letters' patterns as one: any of their lines.
std::string any_of(const Sheet& sheet, std::string_view letters) {
  // A single letter returns its pattern unwrapped, and several letters become one non-capturing
  // alternation: letters "ab" give "(?:<a's pattern>|<b's pattern>)". Every letter must have a
  // line, and the letters must not be empty, or the result is just ")". read_signs checks both
  // before calling.
  if (letters.size() == 1) return sheet.line(letters[0])->pattern;
  std::string pattern;
  for (char letter : letters) pattern += (pattern.empty() ? "(?:" : "|") + sheet.line(letter)->pattern;
  return pattern + ")";
}

std::vector<SheetSign> read_signs(const Reader& reader, const Sheet& sheet, const json& value) {
  if (!value.is_object()) reader.fail("\"signs\" maps names to signs");
  std::vector<SheetSign> signs;
  for (const auto& [name, item] : value.items()) {
    const std::string field = "signs." + name;
    reader.only_keys(item, field, {"letters", "pattern", "at_least", "exactly", "at_most", "last"});
    // The defaults are: at least once, and "last" false.
    SheetSign sign{sheet.program, name, {}, 1, SheetSign::Count::at_least, false};
    if (item.contains("letters") == item.contains("pattern"))
      reader.fail("\"" + field + "\" gives either \"letters\" or \"pattern\"");
    if (item.contains("letters")) {
      std::string letters = reader.text(item["letters"], field + ".letters");
      if (letters.empty()) reader.fail("\"" + field + ".letters\" names no line");
      for (char letter : letters)
        if (!sheet.line(letter)) reader.fail("\"" + field + ".letters\": no line '" + std::string(1, letter) + "'");
      sign.pattern = any_of(sheet, letters);
    } else {
      sign.pattern = reader.pattern(item["pattern"], field + ".pattern");
    }
    unsigned rules = 0;
    // Each rule present overwrites times and count. Giving more than one rule is refused only
    // after the loop, at 400.
    for (auto [key, count] : {std::pair{"at_least", SheetSign::Count::at_least},
                              std::pair{"exactly", SheetSign::Count::exactly},
                              std::pair{"at_most", SheetSign::Count::at_most}}) {
      if (!item.contains(key)) continue;
      const json& times = item[key];
      // The count must be an unsigned JSON number no greater than 1000, which makes the narrowing
      // to unsigned lossless.
      if (!times.is_number_unsigned() || times.get<u64>() > 1000)
        reader.fail("\"" + field + "." + key + "\" must be a count from 0 to 1000");
      sign.times = unsigned(times.get<u64>());
      sign.count = count;
      ++rules;
    }
    if (rules > 1) reader.fail("\"" + field + "\" gives one of \"at_least\", \"exactly\" and \"at_most\"");
    if (item.contains("last")) sign.last = reader.flag(item["last"], field + ".last");
    signs.push_back(std::move(sign));
  }
  return signs;
}

SheetBoot read_boot(const Reader& reader, const json& value) {
  reader.only_keys(value, "boot",
                   {"order", "profile", "service", "time_limit_seconds", "stack_pages", "guard", "umip",
                    "address_space_mib"});
  SheetBoot boot;
  // "order" must be a non-negative integer. Every other boot key is copied into settings as raw
  // JSON.
  if (!value.contains("order") || !value["order"].is_number_integer() || value["order"].get<long>() < 0)
    reader.fail("\"boot.order\" must be a whole number from 0 (its place in the default boot)");
  boot.order = value["order"].get<long>();
  for (const auto& [key, setting] : value.items())
    if (key != "order") boot.settings[key] = setting;
  // The manifest's own reading checks the settings.
  nlohmann::json entry = boot.settings;
  // The settings are checked by wrapping them as the only program of a manifest, under the name
  // "sheet", and running parse_manifest on that text. Profile and service are taken from the
  // parsed entry, and a ManifestError becomes a sheet failure.
  entry["program"] = "sheet";
  try {
    Manifest manifest = parse_manifest(nlohmann::json{{"programs", {entry}}}.dump());
    boot.profile = manifest.programs.front().profile;
    boot.service = manifest.programs.front().service;
  } catch (const ManifestError& error) {
    reader.fail(std::string("\"boot\": ") + error.what());
  }
  return boot;
}

StartedBy read_started_by(const Reader& reader, const json& value) {
  reader.only_keys(value, "started_by", {"program", "mask"});
  StartedBy started;
  if (!value.contains("program") || !value.contains("mask"))
    reader.fail("\"started_by\" needs \"program\" and \"mask\"");
  started.program = reader.text(value["program"], "started_by.program");
  std::string mask = reader.text(value["mask"], "started_by.mask");
  // A "0x" prefix selects base 16, and anything else is read as decimal: "0x15" gives 21, and "21"
  // gives 21 too. The whole string must be consumed, so "0x", "15z" or an empty mask fail.
  auto [end, error] = mask.starts_with("0x")
                          ? std::from_chars(mask.data() + 2, mask.data() + mask.size(), started.mask, 16)
                          : std::from_chars(mask.data(), mask.data() + mask.size(), started.mask);
  if (mask.empty() || error != std::errc() || end != mask.data() + mask.size())
    reader.fail("\"started_by.mask\" must be a number (\"0x15\")");
  return started;
}

// The text a pattern matches when it matches only that text (escaped
// punctuation taken as itself, "{pid}" kept for the manifest); else nothing.
std::optional<std::string> plain_text(std::string_view pattern) {
  std::string text;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // This test must come before the metacharacter test, or the '{' of "{pid}" would make the
    // pattern non-plain. The i += 4, together with the loop's ++i, steps over all five characters.
    if (pattern.substr(i).starts_with("{pid}")) {
      text += "{pid}";
      i += 4;
    } else if (c == '\\') {
      // An escaped letter or digit is a class or an assertion, not itself.
      if (i + 1 == pattern.size() || std::isalnum(static_cast<unsigned char>(pattern[i + 1]))) return std::nullopt;
      // For example, "READY\." yields "READY.", while "n=\d" or a trailing lone backslash yields
      // nothing.
      text += pattern[++i];
    } else if (std::strchr(".+*?()|[]{}^$", c)) {
      return std::nullopt;
    } else {
      text += c;
    }
  }
  return text;
}

// Only for letter expectations: it dereferences letters, and each letter's line was checked on
// reading.
std::vector<std::string> sound_lines(const Sheet& sheet, const SheetExpectation& expect) {
  std::vector<std::string> lines;
  for (char letter : *expect.letters) lines.push_back(sheet.line(letter)->sound);
  return lines;
}

// "then" is written as the then-line's sound pattern, not its letter. "calls" is written only when
// non-empty, and the flags only when true.
nlohmann::json with_rest(nlohmann::json out, const Sheet& sheet, const SheetExpectation& expect) {
  if (expect.then) out["then"] = sheet.line(*expect.then)->sound;
  out["end"] = expect.end_text;
  if (!expect.calls.empty()) out["calls"] = expect.calls;
  if (expect.each_run) out["each_run"] = true;
  if (expect.gives_up) out["gives_up"] = true;
  return out;
}

bool same_but_lines(const SheetExpectation& a, const SheetExpectation& b) {
  // Both expectations must use letters, and the same number of them, though the letters themselves
  // may differ. An expectation given by "console" never matches, so after_restart with console is
  // refused.
  return a.letters && b.letters && a.letters->size() == b.letters->size() && a.then == b.then &&
         a.end_text == b.end_text && a.calls == b.calls && a.each_run == b.each_run &&
         a.gives_up == b.gives_up;
}

}  // namespace

// Returns the first line with that letter, or nullptr when none has it.
const SheetLine* Sheet::line(char letter) const {
  for (const SheetLine& l : lines)
    if (l.letter == letter) return &l;
  return nullptr;
}

const SheetSign* Sheet::sign(std::string_view name) const {
  for (const SheetSign& s : signs)
    if (s.name == name) return &s;
  return nullptr;
}

Sheet parse_sheet(const std::string& program, std::string_view json_text) {
  Reader reader(program);
  json document;
  try {
    document = json::parse(json_text);
  } catch (const json::parse_error& error) {
    reader.fail(std::string("not valid JSON: ") + error.what());
  }
  reader.only_keys(document, "",
                   {"about", "facility", "boot", "started_by", "peer", "lines", "outcomes", "check", "expect",
                    "after_restart", "signs"});
  // "boot", "started_by", "peer", "check", "after_restart" and "signs" are optional.
  for (const char* key : {"about", "facility", "lines", "outcomes", "expect"})
    if (!document.contains(key)) reader.fail("no \"" + std::string(key) + "\"");
  Sheet sheet;
  sheet.program = program;
  sheet.about = reader.text(document["about"], "about");
  if (sheet.about.empty() || sheet.about.find('\n') != std::string::npos) reader.fail("\"about\" is one line");
  sheet.facility = reader.text(document["facility"], "facility");
  if (std::find(std::begin(kFacilities), std::end(kFacilities), sheet.facility) == std::end(kFacilities))
    reader.fail("unknown facility \"" + sheet.facility + "\"");
  if (document.contains("boot")) sheet.boot = read_boot(reader, document["boot"]);
  if (document.contains("started_by")) sheet.started_by = read_started_by(reader, document["started_by"]);
  if (sheet.boot && sheet.started_by) reader.fail("a program booted by default is started by no parent");
  if (document.contains("peer")) sheet.peer = reader.text(document["peer"], "peer");
  sheet.lines = read_lines(reader, document["lines"]);
  sheet.outcomes = read_outcomes(reader, document["outcomes"]);
  if (document.contains("check")) {
    sheet.check = reader.text(document["check"], "check");
    // The check name must be known to find_line_check, so a sheet can only name a check that
    // exists.
    if (!find_line_check(sheet.check)) reader.fail("no check named \"" + sheet.check + "\" (programs/checks.cpp)");
  }
  // This must follow read_lines, since the letters and "then" are checked against sheet.lines.
  // read_signs below depends on them the same way.
  sheet.expect = read_expectation(reader, sheet, document["expect"], "expect");
  if (document.contains("after_restart")) {
    sheet.after_restart = read_expectation(reader, sheet, document["after_restart"], "after_restart");
    if (!same_but_lines(sheet.expect, *sheet.after_restart))
      reader.fail("\"after_restart\" differs from \"expect\" only in the letters, as many of them");
  }
  if (document.contains("signs")) sheet.signs = read_signs(reader, sheet, document["signs"]);
  return sheet;
}

nlohmann::json expect_json(const Sheet& sheet, const SheetExpectation& expect) {
  if (expect.console) return with_rest(nlohmann::json{{"console", *expect.console}}, sheet, expect);
  std::vector<std::string> lines = sound_lines(sheet, expect);
  std::string console;
  // A "then" always forces the lines form. Otherwise the console form is used only if every sound
  // pattern is literal text: sounds "READY" and "n=1" give console "READY\nn=1\n".
  bool plain = !expect.then;
  for (const std::string& line : lines) {
    std::optional<std::string> text = plain_text(line);
    // Once one line is not plain, plain stays false for the rest, accumulation stops, and the
    // lines list is returned instead.
    plain = plain && text;
    if (plain) console += *text + "\n";
  }
  if (plain) return with_rest(nlohmann::json{{"console", console}}, sheet, expect);
  return with_rest(nlohmann::json{{"lines", lines}}, sheet, expect);
}

nlohmann::json either_expect_json(const Sheet& sheet, const SheetExpectation& first,
                                  const SheetExpectation& second) {
  // This needs both expectations to give letters of equal length, which same_but_lines guarantees
  // for expect and after_restart; b[i] is read on that basis.
  std::vector<std::string> a = sound_lines(sheet, first), b = sound_lines(sheet, second);
  std::vector<std::string> lines;
  // Equal sound lines are kept as they are. Differing ones become "(?:a|b)", and the other fields
  // come from first.
  for (std::size_t i = 0; i < a.size(); ++i) lines.push_back(a[i] == b[i] ? a[i] : "(?:" + a[i] + "|" + b[i] + ")");
  return with_rest(nlohmann::json{{"lines", lines}}, sheet, first);
}

}  // namespace sim
