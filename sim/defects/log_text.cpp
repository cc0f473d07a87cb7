#include "defects/log_text.hpp"

#include <array>
#include <cstdlib>
#include <memory>

#include <re2/re2.h>

#include "model/console.hpp"

namespace sim {

namespace {

constexpr char kEscape = '\x1b';

// After ESC at `at`: where the sequence ends (one past its last byte).
std::size_t escape_end(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  if (i >= text.size()) return i;
  char kind = text[i++];
  auto in = [](char c, int low, int high) { return static_cast<unsigned char>(c) >= low && static_cast<unsigned char>(c) <= high; };
  switch (kind) {
    case '[':  // CSI: parameters, intermediates, one final byte
      while (i < text.size() && in(text[i], 0x30, 0x3f)) ++i;
      while (i < text.size() && in(text[i], 0x20, 0x2f)) ++i;
      if (i < text.size() && in(text[i], 0x40, 0x7e)) ++i;
      return i;
    case ']':  // OSC, and the string sequences: up to BEL or ST (ESC \)
    case 'P':
    case 'X':
    case '^':
    case '_':
      while (i < text.size() && text[i] != '\a' && text[i] != '\n' && !(text[i] == kEscape && i + 1 < text.size() && text[i + 1] == '\\'))
        ++i;
      if (i < text.size() && text[i] == '\a') return i + 1;
      if (i < text.size() && text[i] == kEscape) return i + 2;
      return i;
    case '(':
    case ')':
    case '*':
    case '+':
    case '-':
    case '.':
    case '/':
    case '#':
    case '%':
    case ' ':  // a character set or line attribute: one more byte
      return std::min(i + 1, text.size());
    default:
      return in(kind, 0x30, 0x7e) ? i : at + 1;
  }
}

struct Decoration {
  std::unique_ptr<RE2> regex;
  int kind;  // how its groups give a time
};

enum { kNoTime, kSeconds, kClock };

const std::vector<Decoration>& decorations() {
  static const std::vector<Decoration> all = [] {
    const std::array<std::pair<const char*, int>, 7> sources{{
        {R"(<\d{1,3}>)", kNoTime},                                        // syslog level
        {R"(\[\s*(\d+(?:\.\d+)?)s?\])", kSeconds},                        // kernel time since boot
        {R"(\[\s*[TCI]\d+\])", kNoTime},                                  // printk caller
        {R"(\d{4}-\d\d-\d\d[T ](\d\d):(\d\d):(\d\d(?:[.,]\d+)?)(?:Z|[+-]\d\d:?\d\d)?\s)", kClock},
        // A syslog header: its date, and the host name after it (a word
        // with a small letter, unlike a marker).
        {R"((?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) +\d{1,2} (\d\d):(\d\d):(\d\d(?:[.,]\d+)?))"
         R"((?:[ \t]+[A-Za-z0-9._-]*[a-z][A-Za-z0-9._-]*[ \t])?)",
         kClock},
        {R"((\d\d):(\d\d):(\d\d(?:[.,]\d+)?)\s)", kClock},                // not a MAC address's start
        {R"((\d+\.\d+)\s)", kSeconds},                                    // bare seconds
    }};
    std::vector<Decoration> built;
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    for (const auto& [source, kind] : sources)
      built.push_back({std::make_unique<RE2>(std::string("(?:") + source + R"()[ \t]*)", options), kind});
    return built;
  }();
  return all;
}

double number(const std::string& text) {
  std::string dotted = text;
  for (char& c : dotted)
    if (c == ',') c = '.';
  return std::strtod(dotted.c_str(), nullptr);
}

}  // namespace

std::string shown_text(std::string_view text) {
  if (text.size() <= kMaxLine) return escaped(text);
  return escaped(text.substr(0, kMaxLine)) + " " + std::string(kCutMark);
}

std::string without_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == kEscape) {
      i = escape_end(text, i);
      continue;
    }
    if (c != '\r' && c != '\0' && c != '\a') out += c;
    ++i;
  }
  return out;
}

namespace {

// The decorations a bare number or clock time makes (the last two): taken
// only in a log more than half of whose lines begin with one, since a line's own text
// can begin so too (the rest of a line cut at a number: "2.15 link_up=1").
constexpr std::size_t kFirstBareDecoration = 5;

// Its length, and which decorations it used (a bit each).
std::size_t decorations_in(std::string_view text, std::optional<double>* seconds, bool bare, unsigned* used) {
  re2::StringPiece rest(text.data(), text.size());
  for (bool found = true; found && !rest.empty();) {
    found = false;
    for (std::size_t d = 0; d < decorations().size(); ++d) {
      if (!bare && d >= kFirstBareDecoration) break;
      const Decoration& decoration = decorations()[d];
      std::string values[3];
      RE2::Arg args[3] = {&values[0], &values[1], &values[2]};
      const RE2::Arg* pointers[3] = {&args[0], &args[1], &args[2]};
      const std::size_t before = rest.size();
      if (!RE2::ConsumeN(&rest, *decoration.regex, pointers, decoration.regex->NumberOfCapturingGroups())) continue;
      if (rest.size() == before) continue;
      found = true;
      if (used) *used |= 1u << d;
      if (seconds && !*seconds) {
        if (decoration.kind == kSeconds) *seconds = number(values[0]);
        if (decoration.kind == kClock) *seconds = number(values[0]) * 3600 + number(values[1]) * 60 + number(values[2]);
      }
      break;
    }
  }
  return text.size() - rest.size();
}

}  // namespace

std::size_t decoration_length(std::string_view text, std::optional<double>* seconds) {
  return decorations_in(text, seconds, true, nullptr);
}

std::vector<LogLine> log_lines(std::string_view log) {
  std::vector<LogLine> lines;
  std::size_t number = 0, with_text = 0, bare = 0;
  while (!log.empty()) {
    std::size_t end = log.find('\n');
    LogLine line;
    line.number = ++number;
    line.complete = end != std::string_view::npos;
    line.shown = without_escapes(log.substr(0, end));
    // Serial consoles pad lines; no marker ends in white space.
    while (!line.shown.empty() && (line.shown.back() == ' ' || line.shown.back() == '\t')) line.shown.pop_back();
    unsigned used = 0;
    std::size_t skip = decorations_in(line.shown, &line.seconds, true, &used);
    line.text = line.shown.substr(skip);
    if (!line.shown.empty()) ++with_text;
    if (used >> kFirstBareDecoration) ++bare;
    lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    log.remove_prefix(end + 1);
  }
  if (2 * bare <= with_text)
    for (LogLine& line : lines) {
      line.seconds.reset();
      line.text = line.shown.substr(decorations_in(line.shown, &line.seconds, false, nullptr));
    }
  // A last line that holds nothing once cleaned (a prompt's colour reset) is
  // no cut line.
  if (!lines.empty() && !lines.back().complete && lines.back().shown.empty()) lines.pop_back();
  return lines;
}

}  // namespace sim
