/*
 * Turns a manifest's expectations into whole-line rules and follows a program's place in them.
 * KnownPrograms gathers, in this order, the manifest's programs by base name, the children that
 * their sheets say those programs start, and the programs that the catalogue's signs name; a name
 * map points each of them into one vector. next_rules and advance then walk a Cursor through one
 * program's ExpectedLines, and once the sequence is complete they go back to its first rule.
 */
#include "defects/expected_lines.hpp"

#include <algorithm>
#include <stdexcept>

#include <re2/re2.h>

#include "defects/catalogue.hpp"
#include "programs/sheets.hpp"

namespace sim {

std::shared_ptr<const re2::RE2> compile_line_regex(std::string_view source) {
  RE2::Options options;
  // Latin-1 makes each byte one character, so foreign bytes are matched rather than rejected as
  // broken UTF-8.
  options.set_encoding(RE2::Options::EncodingLatin1);
  // Compile errors are read back through ok() and error() and become the exception instead of
  // being logged.
  options.set_log_errors(false);
  auto regex = std::make_shared<const RE2>(re2::StringPiece(source.data(), source.size()), options);
  if (!regex->ok()) throw std::invalid_argument(regex->error());
  return regex;
}

bool whole_match(std::string_view line, const re2::RE2& regex) {
  // FullMatch needs the pattern to cover the whole line: /ok/ does not match "ok!".
  return RE2::FullMatch(re2::StringPiece(line.data(), line.size()), regex);
}

namespace {

std::string regex_quoted(std::string_view text) {
  // Each of these characters gets a backslash, so the text is matched literally: "done." becomes
  // "done\.".
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// "{pid}" stands for a pid, which a foreign log prints as any number.
std::string with_any_pid(std::string_view pattern) {
  std::string out;
  // "{pid}" is five characters, hence at + 5. The rest of the text is not escaped, since it is
  // already a pattern: "pid {pid} up" becomes "pid [0-9]+ up".
  for (std::size_t at; (at = pattern.find("{pid}")) != std::string_view::npos; pattern.remove_prefix(at + 5))
    out += std::string(pattern.substr(0, at)) + "[0-9]+";
  return out + std::string(pattern);
}

}  // namespace

// Members initialise in declaration order, so source is already filled when whole and beginning
// read it.
LineRule::LineRule(std::string pattern)
    : source(std::move(pattern)), whole(compile_line_regex(source)), beginning(PrefixMatcher::compile(source)) {}

bool LineRule::matches(std::string_view line) const { return whole_match(line, *whole); }

bool LineRule::begins(std::string_view text) const {
  // With no prefix matcher, the text must be a whole matching line.
  if (beginning) return beginning->begins(text);
  return matches(text);
}

std::vector<std::string> expected_patterns(const Expectation& expect) {
  std::vector<std::string> patterns;
  // An exact console takes the place of the pattern lines; each of its lines is escaped and its
  // pids become any number.
  if (expect.console) {
    std::string_view text = *expect.console;
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      std::string pattern;
      // "child {pid} ok." becomes "child [0-9]+ ok\.".
      for (std::size_t at; (at = line.find("{pid}")) != std::string_view::npos; line.remove_prefix(at + 5))
        pattern += regex_quoted(line.substr(0, at)) + "[0-9]+";
      patterns.push_back(pattern + regex_quoted(line));
      // The loop stops once text is empty, so a trailing line feed adds no empty pattern. "a\n\nb"
      // still yields an empty middle pattern, which matches only an empty line.
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
    return patterns;
  }
  for (const LinePattern& line : expect.lines) patterns.push_back(with_any_pid(line.source()));
  return patterns;
}

KnownPrograms::KnownPrograms(const Manifest& manifest, const std::vector<std::string>& only) {
  for (const ProgramEntry& entry : manifest.programs) {
    KnownProgram program;
    // rfind gives npos for a name without a slash, and npos + 1 is 0, so the name is kept whole;
    // "bin/echo" becomes "echo".
    program.name = entry.program.substr(entry.program.rfind('/') + 1);
    // The first entry with a given base name wins; later ones are dropped.
    if (index_.count(program.name)) continue;
    program.service = entry.service;
    program.time_limit_seconds = entry.settings.time_limit_seconds;
    if (entry.expect) {
      ExpectedLines expect;
      for (std::string& pattern : expected_patterns(*entry.expect)) expect.lines.emplace_back(std::move(pattern));
      // A "then" pattern is taken only from pattern lines, never from an exact console.
      if (!entry.expect->console && entry.expect->then) expect.then.emplace(with_any_pid(entry.expect->then->source()));
      program.expect = std::move(expect);
      // Only a program with an expectation can be judged; the others are only read.
      program.judged = only.empty() || std::find(only.begin(), only.end(), program.name) != only.end();
      program.each_run = entry.expect->each_run;
      program.keeps_running = entry.expect->end && entry.expect->end->kind == End::Kind::stopped;
      program.gives_up = entry.service && entry.expect->gives_up;
    }
    index_.emplace(program.name, programs_.size());
    programs_.push_back(std::move(program));
  }
  // Every manifest entry is indexed, so a named program without an expectation passes this check
  // and stays unjudged.
  for (const std::string& name : only)
    if (!index_.count(name)) throw std::invalid_argument("no program " + name + " in the manifest");
  // The children the manifest's programs start (mask-heir of mask-sponsor)
  // print on the same console: their expected lines, from their sheets, tell
  // their lines from their parents' alike ones where no tag does. They are
  // judged through their parents.
  for (const Sheet& sheet : all_sheets()) {
    // The child's expectation goes through a one-entry manifest, so it is parsed as a manifest's
    // would be. The child stays unjudged.
    if (!sheet.started_by || index_.count(sheet.program) || !index_.count(sheet.started_by->program)) continue;
    const nlohmann::json entry = {{"program", sheet.program}, {"expect", expect_json(sheet, sheet.expect)}};
    const Manifest child = parse_manifest(nlohmann::json{{"programs", {entry}}}.dump());
    KnownProgram program;
    program.name = sheet.program;
    ExpectedLines expect;
    for (std::string& pattern : expected_patterns(*child.programs.front().expect)) expect.lines.emplace_back(std::move(pattern));
    program.expect = std::move(expect);
    index_.emplace(program.name, programs_.size());
    programs_.push_back(std::move(program));
  }
  for (const DefectInfo& info : defect_catalogue())
    for (const SheetSign& sign : signs_of(info))
      if (!index_.count(sign.program)) add_stranger(sign.program);
}

std::optional<std::size_t> KnownPrograms::find(std::string_view name) const {
  auto at = index_.find(name);
  if (at == index_.end()) return std::nullopt;
  return at->second;
}

std::size_t KnownPrograms::add_stranger(std::string_view name) {
  // A known name returns its index, so no name is entered twice.
  if (auto known = find(name)) return *known;
  KnownProgram program;
  program.name = std::string(name);
  index_.emplace(program.name, programs_.size());
  programs_.push_back(std::move(program));
  return programs_.size() - 1;
}

std::vector<const LineRule*> next_rules(const ExpectedLines& expect, const Cursor& cursor) {
  std::vector<const LineRule*> rules;
  if (expect.lines.empty()) return rules;
  if (cursor.step < expect.lines.size()) {
    rules.push_back(&expect.lines[cursor.step]);
    return rules;
  }
  // Once the sequence is complete, the "then" rule is offered before a new run's first line.
  if (expect.then) rules.push_back(&*expect.then);
  rules.push_back(&expect.lines.front());
  return rules;
}

bool advance(const ExpectedLines& expect, Cursor& cursor, std::string_view line) {
  if (expect.lines.empty()) return false;
  // A line that matches "then" keeps the sequence complete and leaves runs unchanged.
  if (cursor.step == expect.lines.size() && expect.then && expect.then->matches(line)) return true;
  // With three lines and step 3, a line that matches lines[0] sets step to 1 and adds a run.
  std::size_t step = cursor.step == expect.lines.size() ? 0 : cursor.step;
  if (!expect.lines[step].matches(line)) return false;
  // The first run is counted too, so after one complete sequence runs is 1.
  if (step == 0) ++cursor.runs;
  cursor.step = step + 1;
  return true;
}

}  // namespace sim
