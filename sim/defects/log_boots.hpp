// A log's boots. A serial log often holds several: the machine restarted,
// or a test ran the system twice. Each is judged on its own, so where one
// begins and ends decides what its programs are held to.
//
// A boot begins at a banner a kernel or its loader prints (the default set
// below, or --boot-separator) once the boot before it has program lines:
// firmware, loader and kernel banners in a row open one boot. A boot is
// known to have run to its end when a later boot follows it, or when an end
// line (a power-down, a halt, a panic, the summary line of our own boot
// command; or --boot-end) closes it; program lines after an end line open
// the next boot. A log without banners whose once-per-boot programs (those
// the manifest does not restart) all print their lines again holds several
// boots too: each begins where the earliest of them starts over.
//
// Default banners (case-insensitive, anywhere in the line unless anchored):
//   ^Linux version [0-9]         Booting Linux on       ^SeaBIOS \(version
//   ^iPXE \(                     ^Booting from          GNU GRUB
//   ^Welcome to GRUB             ^U-Boot( SPL)? [0-9]    ^coreboot-
//   ^BdsDxe: (loading|starting)  ^OpenSBI v             ^velmora [0-9]+\.[0-9]+
//   ^\W*(re)?boot(ing)?\b  (a line that begins with the word boot, booting,
//                           reboot or rebooting: "Booting velmora...",
//                           "=== reboot ===")
// Default end lines:
//   ^reboot: (Power down|Restarting system|System halted)
//   System halted     Power(ing)? (down|off)     Kernel panic
//   ^ACPI: PM: Preparing to enter system sleep state S5
//   ^[0-9]+ of [0-9]+ verdicts? hold   (velmora-sim boot's summary)
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "defects/demux.hpp"
#include "defects/log_text.hpp"

namespace re2 {
class RE2;
}

namespace sim {

struct BootSpan {
  std::size_t first = 0, last = 0;  // log line numbers, inclusive
  bool opened = false;              // the log shows where it began (a banner, or the boot before it)
  std::string opened_by;            // the banner, or how its beginning was found
  bool ended = false;               // the log shows it ran to its end
  std::string ended_by;             // the end line, or "a later boot"
  std::optional<double> seconds;    // the time its timestamps span
};

class BootMarks {
 public:
  // Empty patterns: the default sets. Throws std::invalid_argument for a
  // pattern that is no regular expression.
  BootMarks(std::string_view separator, std::string_view end);
  ~BootMarks();
  bool begins(const LogLine& line) const;
  bool ends(const LogLine& line) const;

 private:
  std::vector<std::unique_ptr<re2::RE2>> begin_, end_;
};

// The boots by banners and end lines. `program_lines`: the numbers of the
// lines holding a program's piece, sorted (none is a banner or an end line).
std::vector<BootSpan> split_boots(const std::vector<LogLine>& lines, const std::vector<std::size_t>& program_lines,
                                  const BootMarks& marks);

// For a log read as one boot: the log line numbers where further boots
// begin, read from its once-per-boot programs starting over; empty when
// they do not agree on it.
std::vector<std::size_t> inferred_boot_starts(const std::vector<ReadLine>& lines, const KnownPrograms& programs);

// The boots split again at those lines.
std::vector<BootSpan> split_at(const std::vector<BootSpan>& boots, const std::vector<std::size_t>& starts,
                               const std::vector<LogLine>& lines);

}  // namespace sim
