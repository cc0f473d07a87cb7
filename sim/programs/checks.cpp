#include "programs/checks.hpp"

#include <charconv>

#include "model/result.hpp"

namespace sim {

namespace {

// The number after `key` in a line (0 when there is none).
u64 number_after(std::string_view line, std::string_view key) {
  std::size_t at = line.find(key);
  u64 value = 0;
  if (at != std::string_view::npos) {
    std::string_view digits = line.substr(at + key.size());
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
  }
  return value;
}

// keepsake: -4 (ERR_NOT_FOUND) means a first run, never corruption.
std::optional<std::string> keepsake_missing_is_no_corruption(const std::vector<std::string>& lines) {
  if (lines.back() == "KEEPSAKE-CORRUPT bytes=18446744073709551612") return "a missing note reported as corrupt";
  return std::nullopt;
}

// metronome: served counts 1, 2, 3, ...; every liveness line shows the
// served count so far, a larger pass count than the one before, and a tick
// at least 200 after the one before.
std::optional<std::string> metronome_counts(const std::vector<std::string>& lines) {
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
std::optional<std::string> path_scout_failure_count(const std::vector<std::string>& lines) {
  const std::string& last = lines.back();
  if (!last.starts_with("PATH-FENCE-FAILED")) return std::nullopt;
  if (number_after(last, "n=") != lines.size() - 1) return "summary does not count the failure lines";
  return std::nullopt;
}

// wire-scout: the link-down marker exactly when the interface line shows 0.
std::optional<std::string> wire_scout_link_line(const std::vector<std::string>& lines) {
  if (lines.size() < 2 || !lines[0].starts_with("WIRESCOUT-IFACE")) return std::nullopt;
  bool down = lines[0].ends_with(" link_up=0");
  if (down != (lines[1] == "WIRESCOUT-LINK-DOWN")) return "link-down marker does not match the interface line";
  return std::nullopt;
}

// cliff-scout: pages written in order from 0.
std::optional<std::string> cliff_pages_in_order(const std::vector<std::string>& lines) {
  u64 page = 0;
  for (const std::string& line : lines)
    if (line.starts_with("CLIFF-WROTE") && line != "CLIFF-WROTE page=" + std::to_string(page++))
      return "pages out of order at: " + line;
  return std::nullopt;
}

constexpr std::pair<std::string_view, LineCheck> kChecks[] = {
    {"keepsake-missing-is-no-corruption", keepsake_missing_is_no_corruption},
    {"metronome-counts", metronome_counts},
    {"path-scout-failure-count", path_scout_failure_count},
    {"wire-scout-link-line", wire_scout_link_line},
    {"cliff-pages-in-order", cliff_pages_in_order},
};

}  // namespace

LineCheck find_line_check(std::string_view name) {
  for (const auto& [check_name, check] : kChecks)
    if (check_name == name) return check;
  return nullptr;
}

}  // namespace sim
