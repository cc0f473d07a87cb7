/*
 * Splits a cleaned log into boots. BootMarks compiles the patterns that begin and end a boot: the
 * default sets are matched without regard to case, a given pattern as written. split_boots walks
 * the lines once and closes a span when, after program lines, a banner appears or a program line
 * follows an end line. For a log with no banners, inferred_boot_starts reads boundaries from
 * once-per-boot programs starting over, and split_at cuts the spans there. time_span sets each
 * span's seconds from the timestamps inside it.
 */
#include "defects/log_boots.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <re2/re2.h>

namespace sim {

namespace {

// Matched partially, so an unanchored banner may sit anywhere in a line.
constexpr const char* kBanners[] = {
    R"(^Linux version [0-9])", R"(Booting Linux on)",       R"(^SeaBIOS \(version)",
    R"(^iPXE \()",             R"(^Booting from)",          R"(GNU GRUB)",
    R"(^Welcome to GRUB)",     R"(^U-Boot( SPL)? [0-9])",   R"(^coreboot-)",
    R"(^BdsDxe: (loading|starting))", R"(^OpenSBI v)",      R"(^velmora [0-9]+\.[0-9]+)",
    R"(^\W*(re)?boot(ing)?\b)",
};

// An end line counts only after the boot has program lines; an earlier one is read as an ordinary
// line.
constexpr const char* kEnds[] = {
    R"(^reboot: (Power down|Restarting system|System halted))",
    R"(System halted)",
    R"(Power(ing)? (down|off))",
    R"(Kernel panic)",
    R"(^ACPI: PM: Preparing to enter system sleep state S5)",
    R"(^[0-9]+ of [0-9]+ verdicts? hold)",
};

std::unique_ptr<RE2> compile(std::string_view source, bool caseless) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  // A given pattern is case-sensitive; only the default sets ignore case.
  options.set_case_sensitive(!caseless);
  options.set_log_errors(false);
  auto regex = std::make_unique<RE2>(re2::StringPiece(source.data(), source.size()), options);
  if (!regex->ok()) throw std::invalid_argument(regex->error());
  return regex;
}

bool any_match(const std::vector<std::unique_ptr<RE2>>& patterns, const LogLine& line) {
  for (const auto& pattern : patterns)
    if (RE2::PartialMatch(line.text, *pattern) || RE2::PartialMatch(line.shown, *pattern)) return true;
  return false;
}

void time_span(BootSpan& boot, const std::vector<LogLine>& lines) {
  std::optional<double> low, high;
  for (const LogLine& line : lines) {
    // Only timestamped lines inside the span count. Lines at 3.5 and 10.0 give 6.5 seconds, a
    // single line gives 0, and none leaves seconds empty.
    if (line.number < boot.first || line.number > boot.last || !line.seconds) continue;
    low = low ? std::min(*low, *line.seconds) : *line.seconds;
    high = high ? std::max(*high, *line.seconds) : *line.seconds;
  }
  if (low) boot.seconds = *high - *low;
}

}  // namespace

BootMarks::BootMarks(std::string_view separator, std::string_view end) {
  try {
    if (separator.empty())
      for (const char* banner : kBanners) begin_.push_back(compile(banner, true));
    else
      begin_.push_back(compile(separator, false));
  } catch (const std::invalid_argument& error) {
    // The message says which of the two patterns failed to compile.
    throw std::invalid_argument("the boot separator is no regular expression: " + std::string(error.what()));
  }
  try {
    if (end.empty())
      for (const char* line : kEnds) end_.push_back(compile(line, true));
    else
      end_.push_back(compile(end, false));
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument("the boot end pattern is no regular expression: " + std::string(error.what()));
  }
}

BootMarks::~BootMarks() = default;

bool BootMarks::begins(const LogLine& line) const { return any_match(begin_, line); }
bool BootMarks::ends(const LogLine& line) const { return any_match(end_, line); }

std::vector<BootSpan> split_boots(const std::vector<LogLine>& lines, const std::vector<std::size_t>& program_lines,
                                  const BootMarks& marks) {
  std::vector<BootSpan> boots;
  if (lines.empty()) return boots;
  BootSpan current;
  current.first = lines.front().number;
  bool has_programs = false, end_seen = false;
  // last is inclusive; the flags reset so the next span starts with no program lines and no end
  // seen.
  auto close = [&](std::size_t last) {
    current.last = last;
    time_span(current, lines);
    boots.push_back(current);
    current = BootSpan{};
    has_programs = end_seen = false;
  };
  for (const LogLine& line : lines) {
    // binary_search needs program_lines sorted.
    if (std::binary_search(program_lines.begin(), program_lines.end(), line.number)) {
      // A program line after an end line starts the next boot just before it, even with no banner
      // between them.
      if (end_seen) {
        close(line.number - 1);
        current.first = line.number;
        current.opened = true;
        current.opened_by = "after the end line of the boot before it";
      }
      has_programs = true;
      continue;
    }
    // Only the first end line in a boot counts.
    if (has_programs && !end_seen && marks.ends(line)) {
      end_seen = true;
      current.ended = true;
      current.ended_by = line.shown;
      continue;
    }
    if (marks.begins(line)) {
      if (has_programs) {
        // A banner with no end line before it still marks the boot as ended, because a later boot
        // follows.
        if (!end_seen) current.ended = true, current.ended_by = "a later boot follows";
        close(line.number - 1);
        current.first = line.number;
      }
      // Banners in a row (firmware, loader, kernel) open one boot: the
      // first names it.
      if (!current.opened || current.opened_by.starts_with("after the end line")) current.opened_by = line.shown;
      current.opened = true;
    }
  }
  // The last boot counts as ended only if an end line was seen in it.
  close(lines.back().number);
  return boots;
}

std::vector<std::size_t> inferred_boot_starts(const std::vector<ReadLine>& lines, const KnownPrograms& programs) {
  // Where each once-per-boot program begins its expected lines, and the
  // last line of each of its runs.
  std::map<std::size_t, std::vector<std::size_t>> starts, lasts;
  std::vector<Cursor> cursors(programs.size());
  for (const ReadLine& line : lines) {
    const KnownProgram& program = programs[line.program];
    // Services the manifest restarts are skipped, because their runs say nothing of boots.
    if (line.cut || !program.judged || !program.expect || program.expect->lines.empty() ||
        (program.service && !program.keeps_running))
      continue;
    Cursor& cursor = cursors[line.program];
    const std::size_t runs = cursor.runs;
    if (!advance(*program.expect, cursor, line.text)) continue;
    if (cursor.runs > runs) starts[line.program].push_back(line.line);
    // The last line of a run moves forward within that run; a new run pushes a new entry.
    if (!lasts[line.program].empty() && cursor.runs == runs) lasts[line.program].back() = line.line;
    else if (cursor.runs > runs) lasts[line.program].push_back(line.line);
  }
  std::map<std::size_t, std::size_t> by_count;
  for (const auto& [program, begun] : starts) ++by_count[begun.size()];
  std::size_t boots = 0, agreeing = 0;
  // The most common run count wins. Ties keep the smaller count, because the map ascends and the
  // test is strict.
  for (const auto& [count, how_many] : by_count)
    if (how_many > agreeing) boots = count, agreeing = how_many;
  // Needs two or more boots, at least three programs agreeing, and a strict majority of them: with
  // 5 programs, 3 agreeing on 2 runs gives 6 > 5.
  if (boots < 2 || agreeing < 3 || 2 * agreeing <= starts.size()) return {};
  std::vector<std::size_t> boundaries;
  for (std::size_t k = 1; k < boots; ++k) {
    std::size_t earliest_start = SIZE_MAX, latest_end = 0;
    for (const auto& [program, begun] : starts) {
      if (begun.size() != boots) continue;
      // begun[k] starts run k+1, and lasts[program][k-1] ends run k. Any overlap means the
      // programs disagree, and no boundary is returned.
      earliest_start = std::min(earliest_start, begun[k]);
      latest_end = std::max(latest_end, lasts[program][k - 1]);
    }
    if (latest_end >= earliest_start) return {};
    boundaries.push_back(earliest_start);
  }
  return boundaries;
}

std::vector<BootSpan> split_at(const std::vector<BootSpan>& boots, const std::vector<std::size_t>& starts,
                               const std::vector<LogLine>& lines) {
  std::vector<BootSpan> split;
  for (const BootSpan& boot : boots) {
    BootSpan current = boot;
    for (std::size_t start : starts) {
      // A start at a span's first line, or outside the span, splits nothing.
      if (start <= current.first || start > current.last) continue;
      BootSpan before = current;
      before.last = start - 1;
      before.ended = true;
      before.ended_by = "a later boot follows (its programs start over)";
      // Each piece's seconds is worked out again from the lines it keeps.
      before.seconds.reset();
      time_span(before, lines);
      split.push_back(before);
      current.first = start;
      current.opened = true;
      current.opened_by = "where its programs start over";
    }
    current.seconds.reset();
    time_span(current, lines);
    split.push_back(current);
  }
  return split;
}

}  // namespace sim
