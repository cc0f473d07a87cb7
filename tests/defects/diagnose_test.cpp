// diagnose names the defect behind a transcript: consoles recorded from the
// matrix's boots (one per defect, with a kernel's own log lines mixed in
// between) and hand-written logs of another kernel with noise between the
// lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <string>

#include "defects/diagnose.hpp"
#include "system/system.hpp"

namespace sim {
namespace {

namespace fs = std::filesystem;

const Manifest& manifest() {
  static const Manifest parsed = parse_manifest(default_manifest_text());
  return parsed;
}

std::string recorded(const std::string& name) {
  std::ifstream in(fs::path(VELMORA_TRANSCRIPTS) / (name + ".log"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The default boot as the transcripts recorded it: the programs the sound
// kernel's console names, and those a sound kernel keeps silent. A program
// added since is in no transcript until scripts/matrix-docs records them
// again.
const Manifest& recorded_manifest() {
  static const Manifest parsed = [] {
    Manifest kept = manifest();
    const std::string sound = recorded("sound");
    std::erase_if(kept.programs, [&](const ProgramEntry& entry) {
      bool silent = entry.expect && entry.expect->console && entry.expect->console->empty();
      return !silent && sound.find("[" + entry.program + "] ") == std::string::npos;
    });
    return kept;
  }();
  return parsed;
}

std::vector<std::string> named(const Diagnosis& diagnosis, std::size_t first) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < diagnosis.suspects.size() && i < first; ++i)
    names.emplace_back(defect_info(diagnosis.suspects[i].defect).name);
  return names;
}

// A kernel's own log between every two program lines.
std::string with_noise(const std::string& transcript) {
  std::istringstream in(transcript);
  std::string out, line;
  for (int n = 0; std::getline(in, line); ++n)
    out += line + "\n" + "[    " + std::to_string(n) + ".0042] sched: cpu0 idle " + std::to_string(n * 7) +
           "\nkernel: irq 14 handled\n";
  return out;
}

// The transcripts the matrix recorded (velmora-sim matrix --transcripts):
// <defect>.log for each defect, sound.log for the sound kernel.
TEST(Diagnose, NamesTheDefectOfEachRecordedTranscriptAmongTheFirst) {
  std::size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(VELMORA_TRANSCRIPTS)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    std::string name = entry.path().stem().string();
    // Each is a whole boot's console, as the matrix recorded it. No noise
    // line is read as a program's; every line of a booted program is, and
    // a child's line (heir, mask-heir: no entry of the boot) may be.
    std::size_t transcript_lines = 0, child_lines = 0;
    for (std::string line; std::getline(text, line); ++transcript_lines)
      if (line.starts_with("[heir] ") || line.starts_with("[mask-heir] ")) ++child_lines;
    Diagnosis diagnosis = diagnose(with_noise(text.str()), recorded_manifest(), DiagnoseOptions{.whole = true});
    EXPECT_EQ(diagnosis.lines + diagnosis.ignored, 3 * transcript_lines) << name;
    EXPECT_LE(diagnosis.lines, transcript_lines) << name;
    EXPECT_GE(diagnosis.lines + child_lines, transcript_lines) << name;
    ++seen;
    if (name == "sound") {
      EXPECT_TRUE(diagnosis.suspects.empty()) << describe_diagnosis(diagnosis);
      continue;
    }
    // A gap leaves the console as the sound kernel's.
    std::optional<Defect> defect = defect_by_name(name);
    ASSERT_TRUE(defect) << name;
    if (defect_info(*defect).catchers.empty() && defect_info(*defect).side_effects.empty()) {
      EXPECT_TRUE(diagnosis.suspects.empty()) << describe_diagnosis(diagnosis);
      continue;
    }
    // An escape that shows an error answer may be a call let through that
    // failed later or one refused with another error: no match, the
    // defect the nearest.
    if (name == "sandbox-ordinary-rights") {
      EXPECT_TRUE(diagnosis.no_match) << describe_diagnosis(diagnosis);
      ASSERT_FALSE(diagnosis.partial.empty()) << describe_diagnosis(diagnosis);
      EXPECT_EQ(defect_info(diagnosis.partial.front().defect).name, name) << describe_diagnosis(diagnosis);
      continue;
    }
    // Seen only as a side effect (a boot that stalls shows as every later
    // program falling silent): no match, its facility the first place to look.
    if (defect_info(*defect).catchers.empty() && diagnosis.no_match) {
      ASSERT_FALSE(diagnosis.facilities.empty()) << describe_diagnosis(diagnosis);
      EXPECT_EQ(diagnosis.facilities.front().name, defect_info(*defect).facility) << describe_diagnosis(diagnosis);
      continue;
    }
    std::vector<std::string> first = named(diagnosis, 3);
    EXPECT_NE(std::find(first.begin(), first.end(), name), first.end()) << name << "\n" << describe_diagnosis(diagnosis);
  }
  EXPECT_GE(seen, 20u);
}

// Each recorded defect's console read as a fault the catalogue does not
// hold (the defect left out of the weighing): no defect of another facility
// may be named alone as first suspect (the nearest of its own facility may:
// look-alikes such as a revoke that does nothing and one that takes the
// wrong kind print the same lines), and the defect's facility must be named
// among those whose programs differ.
TEST(Diagnose, ADefectLeftOutOfTheCatalogueBlamesNoOtherAloneAndNamesItsFacility) {
  // Its facility cannot be named from what differs: the one program that
  // sees it checks another facility.
  const std::map<std::string, std::string> unnamed_facility = {
      {"page-zero-mapped", "faultline, its one catcher, checks the supervisor; a service that does not fault is "
                           "started too seldom"},
  };
  std::size_t weighed = 0;
  std::string failures;
  for (const auto& entry : fs::directory_iterator(VELMORA_TRANSCRIPTS)) {
    const std::string name = entry.path().stem().string();
    const std::optional<Defect> defect = defect_by_name(name);
    if (!defect) continue;  // the sound kernel's, or a defect no longer in the catalogue
    const DefectInfo& info = defect_info(*defect);
    Diagnosis diagnosis = diagnose(recorded(name), recorded_manifest(), DiagnoseOptions{.whole = true, .left_out = {*defect}});
    if (diagnosis.status() != kDiagnoseDiffers) continue;  // a gap: its console is the sound kernel's
    ++weighed;
    const bool alone_first =
        !diagnosis.suspects.empty() && (diagnosis.suspects.size() == 1 || diagnosis.suspects[1].rank != 1) &&
        defect_info(diagnosis.suspects[0].defect).facility != info.facility;
    const bool facility_named = std::any_of(diagnosis.facilities.begin(), diagnosis.facilities.end(),
                                            [&](const Facility& facility) { return facility.name == info.facility; });
    if (alone_first || (!facility_named && !unnamed_facility.count(name)))
      failures += name + ": " + (alone_first ? "blames " + std::string(defect_info(diagnosis.suspects[0].defect).name) + " of another facility alone; " : "") +
                  (facility_named ? "" : "does not name " + std::string(info.facility)) + "\n" + describe_diagnosis(diagnosis) + "\n";
  }
  EXPECT_GE(weighed, 20u);
  EXPECT_EQ(failures, "");
}

TEST(Diagnose, ReadsAnotherKernelsSerialLogThroughItsPrefix) {
  // A serial log whose program lines read "<t> user/<program>: <text>".
  const std::string log =
      "boot: velmora 0.8 starting\n"
      "12.001 user/token-scout: TOKEN-FORGED-DENIED\n"
      "acpi: no battery\n"
      "12.002 user/token-scout: TOKEN-RESTRICTED-READ-OK\n"
      "12.009 user/token-scout: TOKEN-EXPIRED-DENIED\n"
      "12.010 user/token-scout: TOKEN-REVOKE-IGNORED\n"
      "12.011 user/halt-trap: RING3-GP-ATTEMPT\n"
      "panic: not syncing (just kidding)\n";
  Diagnosis diagnosis = diagnose(log, manifest(), R"([0-9.]+ user/([a-z-]+): (.*))");
  EXPECT_EQ(diagnosis.lines, 5u);
  EXPECT_EQ(diagnosis.ignored, 3u);
  ASSERT_FALSE(diagnosis.suspects.empty());
  EXPECT_EQ(diagnosis.suspects.front().defect, Defect::revoke_ignored) << describe_diagnosis(diagnosis);
  EXPECT_EQ(diagnosis.suspects.front().evidence, std::vector<std::string>{"[token-scout] TOKEN-REVOKE-IGNORED"});
  for (const ProgramJudgement& judgement : diagnosis.programs) {
    if (judgement.program == "halt-trap") EXPECT_TRUE(judgement.seen && judgement.holds);
    if (judgement.program == "mirror") EXPECT_FALSE(judgement.seen);
  }
  EXPECT_THROW(diagnose(log, manifest(), "([a-z]+"), std::invalid_argument);
  EXPECT_THROW(diagnose(log, manifest(), "(.*)"), std::invalid_argument);
}

TEST(Diagnose, HandWrittenLogsPointToTheirDefectFirst) {
  struct Case {
    std::string log;
    Defect first;
  };
  const std::vector<Case> cases = {
      // The note was written again on the second boot: the store forgot it.
      {"[keepsake] KEEPSAKE-WROTE bytes=38\nnoise\n[keepsake] KEEPSAKE-WROTE bytes=38\n", Defect::store_not_kept},
      // The long file reads short within its boot: the read.
      {"[tome-cycle] TOME-FAILED step=read-long-length\n", Defect::store_short_read},
      // It read back whole, and only after a restart is it short: the write
      // kept its first block.
      {"[tome-cycle] TOME-READ-BACK bytes=1300\n[tome-cycle] TOME-LISTED names=4\n[tome-cycle] TOME-OK\n"
       "[tome-keep] TOME-KEEP-CORRUPT bytes=512\n",
       Defect::store_write_prefix},
      {"[wire-scout] WIRESCOUT-IFACE mac=52:54:00:12:34:56 ip=10.0.2.15 link_up=1\n"
       "[wire-scout] WIRESCOUT-BOUND port=40100\nreboot: Power down\n",
       Defect::net_datagrams_lost},
      {"[cliff-scout] CLIFF-START page_base=30064771071\nrandom text\n[cliff-scout] CLIFF-LEAK no_fault_after=19\n",
       Defect::no_guard_page},
  };
  for (const Case& c : cases) {
    Diagnosis diagnosis = diagnose(c.log, manifest());
    ASSERT_FALSE(diagnosis.suspects.empty()) << c.log;
    EXPECT_EQ(diagnosis.suspects.front().defect, c.first) << describe_diagnosis(diagnosis);
  }
}

// A transcript of a whole boot judges the programs it never names: one that
// printed nothing differs. A line its program's end cut off is no marker.
TEST(Diagnose, AWholeBootJudgesItsSilentProgramsAndSkipsCutLines) {
  std::string sound = recorded("sound");
  ASSERT_NE(sound.find("[whirl-bounded] WHIRL-BOUNDED-OK"), std::string::npos);
  std::string silent, line;
  std::istringstream in(sound);
  while (std::getline(in, line))
    if (!line.starts_with("[whirl-bounded]")) silent += line + "\n";
  // Looping with a clobbered register, whirl-bounded never prints.
  DiagnoseOptions whole;
  whole.whole = true;
  Diagnosis diagnosis =
      diagnose(silent + "[metronome] METRONOME-ALIVE tick=10146 pas (no line feed)\n", recorded_manifest(), whole);
  ASSERT_FALSE(diagnosis.suspects.empty());
  EXPECT_EQ(diagnosis.suspects.front().defect, Defect::preempt_clobbers_register) << describe_diagnosis(diagnosis);
  for (const ProgramJudgement& judgement : diagnosis.programs)
    EXPECT_EQ(judgement.holds, judgement.program != "whirl-bounded") << judgement.program << ": " << judgement.problem;
  // The same lines of a few programs only are no whole boot.
  Diagnosis part = diagnose("[halt-trap] RING3-GP-ATTEMPT\n[armor-scout] ARMOR-SCOUT-SGDT\n", manifest());
  EXPECT_TRUE(part.suspects.empty()) << describe_diagnosis(part);
}

TEST(Diagnose, ASoundTranscriptPointsNowhere) {
  const std::string log =
      "[metronome] METRONOME-READY\n[mirror] MIRROR-READY\n[flutter] FLUTTER-START\n[metronome] METRONOME-SERVED n=1\n"
      "[metronome] METRONOME-ALIVE tick=200 passes=77 served=1\n[metronome] METRONOME-ALIVE tick=400 passes=150 served=1\n"
      "[mirror] MIRROR-SERVED-3\n[rally-caller] RALLY-CALLER-OK\n[whirl-bounded] WHIRL-BOUNDED-OK pid=10\n"
      "[flutter] FLUTTER-START\n[mirror] MIRROR-READY\n[keepsake] KEEPSAKE-VERIFIED bytes=38\n";
  Diagnosis diagnosis = diagnose(log, manifest());
  EXPECT_TRUE(diagnosis.suspects.empty()) << describe_diagnosis(diagnosis);
  for (const ProgramJudgement& judgement : diagnosis.programs) EXPECT_TRUE(judgement.holds) << judgement.problem;
}

}  // namespace
}  // namespace sim
