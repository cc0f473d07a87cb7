// Judging a log's programs boot by boot. In each boot a program's lines are
// held to its expected lines from the first; a program that stops short, or
// that a boot naming most programs never names, differs where the log shows
// that boot to its end, and is unfinished where it does not. The first boot of a log that does not
// show its beginning may join a program after its first lines. A program
// whose line depends on what an earlier boot left in the store is also held
// to that across boots.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "defects/demux.hpp"
#include "defects/diagnose.hpp"
#include "defects/log_boots.hpp"

namespace sim {

// A log as read: its programs' lines by boot.
struct ReadLog {
  const KnownPrograms* programs = nullptr;
  std::vector<ReadLine> lines;
  std::vector<BootSpan> boots;
  bool whole = false;       // the caller knows every boot ran to its end
  bool same_store = false;  // the boots share one store: what one leaves, the next reads
  std::vector<std::string>* notes = nullptr;  // observations that are no verdict

  // The lines of a program in a boot (every boot: SIZE_MAX), cut ones too.
  std::vector<const ReadLine*> of(std::size_t program, std::size_t boot) const;
  // Whether the log shows the boot long enough to tell what the program did
  // not print there.
  bool covers(std::size_t boot, std::size_t program) const;
};

// A program whose line depends on what an earlier boot left in the store
// (its sheet's run after a restart): once a boot printed one of its expected
// lines, a later boot on the same store prints the pattern returned. Where
// the log's boots share one store (the caller says so), its lines and the
// signs about it are read across boots; else a later boot may have begun
// with a fresh store (a test harness's), and a later boot that does not
// print it is only noted.
std::optional<std::string> line_after_restart(std::string_view program);
bool read_across_boots(const ReadLog& log, std::string_view program);

// The judged programs, in the manifest's order.
std::vector<ProgramJudgement> judge_log(const ReadLog& log);

}  // namespace sim
