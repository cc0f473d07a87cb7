// diagnose on consoles in the shapes real kernels' serial logs take: the
// recorded sound console rewritten (timestamps, CRLF, colour, kernel lines,
// each prefix form, several boots, cut short, pieces of two programs meeting
// inside a line, no prefix at all), each judged with the status it is due;
// and consoles of kernel faults the catalogue does not hold, written the way
// each fault changes the sound console.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "defects/diagnose.hpp"
#include "system/system.hpp"

namespace sim {
namespace {

namespace fs = std::filesystem;

struct ConsoleLine {
  std::string program, text;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t programs_named(const std::string& console) {
  std::size_t named = 0;
  for (const ProgramEntry& entry : parse_manifest(default_manifest_text()).programs)
    named += console.find("[" + entry.program + "] ") != std::string::npos;
  return named;
}

// A sound console of one whole default boot: the one kept beside this test
// (logs/default-boot.log, every program of the boot when it was written,
// children included), unless the matrix's recorded one (both boots of a
// configuration) names more of the boot's programs.
std::string sound_console() {
  const std::string transcript = read_text(fs::path(VELMORA_TRANSCRIPTS) / "sound.log");
  const std::string kept = read_text(fs::path(VELMORA_LOGS) / "default-boot.log");
  return programs_named(kept) >= programs_named(transcript) ? kept : transcript;
}

std::vector<ConsoleLine> parsed(const std::string& transcript) {
  std::vector<ConsoleLine> lines;
  std::istringstream in(transcript);
  for (std::string line; std::getline(in, line);) {
    const std::size_t close = line.find("] ");
    if (line.starts_with("[") && close != std::string::npos)
      lines.push_back({line.substr(1, close - 1), line.substr(close + 2)});
  }
  return lines;
}

const std::vector<ConsoleLine>& sound() {
  static const std::vector<ConsoleLine> lines = parsed(sound_console());
  return lines;
}

// The default boot as the sound transcript recorded it (a program added
// since is in no transcript until they are recorded again).
const Manifest& manifest() {
  static const Manifest parsed_manifest = [] {
    Manifest kept = parse_manifest(default_manifest_text());
    const std::string text = sound_console();
    std::erase_if(kept.programs, [&](const ProgramEntry& entry) {
      bool silent = entry.expect && entry.expect->console && entry.expect->console->empty();
      return !silent && text.find("[" + entry.program + "] ") == std::string::npos;
    });
    return kept;
  }();
  return parsed_manifest;
}

// A kernel timestamp, as its log prints it: "[    1.000250] ".
std::string stamp(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "[%5zu.%06zu] ", n / 4, (n % 4) * 250000 + 17);
  return text;
}

using Tag = std::function<std::string(const std::string& program, std::size_t n)>;

const Tag kBracket = [](const std::string& program, std::size_t) { return "[" + program + "] "; };
const Tag kPid = [](const std::string& program, std::size_t) {
  return "pid " + std::to_string(2 + program[0] % 40) + " (" + program + "): ";
};
const Tag kColon = [](const std::string& program, std::size_t) { return program + ": "; };
const Tag kNone = [](const std::string&, std::size_t) { return std::string(); };

// The console lines, one per log line, with the given tag, time stamps,
// line end and kernel lines between them.
struct Shape {
  Tag tag = kBracket;
  bool stamped = false;
  std::string end = "\n";
  bool colour = false;
  bool kernel_lines = false;
};

std::string written(const std::vector<ConsoleLine>& lines, const Shape& shape) {
  std::string out;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (shape.kernel_lines && n % 5 == 0)
      out += (shape.stamped ? stamp(n) : "") + "virtio_net virtio0: rx queue " + std::to_string(n) + " refilled" +
             shape.end;
    std::string tag = shape.tag(lines[n].program, n);
    if (shape.colour && !tag.empty()) tag = "\x1b[1;32m" + tag + "\x1b[0m";
    out += (shape.stamped ? stamp(n) : "") + tag + lines[n].text + shape.end;
  }
  return out;
}

// A program writes its line piece by piece: the fixed text, each number,
// the rest, then the line feed.
std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= text.size(); ++i) {
    const bool digit_edge =
        i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) !=
                               std::isdigit(static_cast<unsigned char>(text[i - 1]));
    if (i == text.size() || digit_edge) {
      out.push_back(text.substr(start, i - start));
      start = i;
    }
  }
  out.push_back("\n");
  return out;
}

// The console of a kernel that writes each piece as it comes and tags a
// writer's run wherever the writer changes (`tag_each_run`), or only at the
// start of a line (a later writer's pieces then run on under the first's
// tag): neighbouring lines of two programs meet at random piece boundaries.
std::string interleaved(const std::vector<ConsoleLine>& lines, const Tag& tag, bool tag_each_run, unsigned seed,
                        std::size_t* knots) {
  std::mt19937 random(seed);
  std::string out;
  std::string writer;
  bool line_start = true;
  auto emit = [&](const std::string& program, const std::string& piece, std::size_t n) {
    if (line_start || (tag_each_run && program != writer)) out += tag(program, n);
    out += piece;
    writer = program;
    line_start = piece == "\n";
  };
  *knots = 0;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::vector<std::string> first = pieces(lines[n].text);
    if (n + 1 < lines.size() && lines[n + 1].program != lines[n].program && random() % 2 == 0) {
      std::vector<std::string> second = pieces(lines[n + 1].text);
      // Some of the first line's pieces, the whole second line, the rest.
      const std::size_t cut = 1 + random() % (first.size() - 1);
      for (std::size_t i = 0; i < cut; ++i) emit(lines[n].program, first[i], n);
      for (const std::string& piece : second) emit(lines[n + 1].program, piece, n + 1);
      for (std::size_t i = cut; i < first.size(); ++i) emit(lines[n].program, first[i], n);
      ++*knots;
      ++n;
      continue;
    }
    for (const std::string& piece : first) emit(lines[n].program, piece, n);
  }
  return out;
}

std::string first_lines(const std::string& log, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < count && at != std::string::npos; ++i) at = log.find('\n', at + 1);
  return log.substr(0, at == std::string::npos ? log.size() : at + 1);
}

std::string verdicts(const Diagnosis& diagnosis) {
  std::string text;
  for (const ProgramJudgement& judgement : diagnosis.programs)
    if (judgement.verdict() != "holds") text += judgement.program + ": " + judgement.verdict() + " " + judgement.problem + "\n";
  return text;
}

TEST(DiagnoseLogs, ASoundConsoleInEveryShapeHolds) {
  ASSERT_GT(sound().size(), 40u);
  const std::string plain = written(sound(), {});
  const std::string banner = "SeaBIOS (version 1.16.3)\r\nBooting from ROM...\r\n";
  struct Case {
    std::string name;
    std::string log;
    std::size_t boots = 1;
  };
  std::vector<Case> cases = {
      {"as recorded", plain},
      {"timestamps", written(sound(), {kBracket, true})},
      {"CRLF", written(sound(), {kBracket, false, "\r\n"})},
      {"colour", written(sound(), {kBracket, false, "\n", true})},
      {"kernel lines", written(sound(), {kBracket, true, "\n", false, true})},
      {"pid prefix", written(sound(), {kPid})},
      {"pid prefix, timestamps, kernel lines", written(sound(), {kPid, true, "\r\n", true, true})},
      {"colon prefix", written(sound(), {kColon})},
      {"colon prefix, timestamps, kernel lines", written(sound(), {kColon, true, "\n", false, true})},
      {"no prefix", written(sound(), {kNone})},
      {"no prefix, timestamps, kernel lines", written(sound(), {kNone, true, "\r\n", false, true})},
      {"syslog header, program[pid]",
       written(sound(), {[](const std::string& program, std::size_t n) {
                           return "Dec 13 14:" + std::to_string(10 + n / 60) + ":" + std::to_string(10 + n % 50) +
                                  " velmora " + program + "[" + std::to_string(2 + program[0] % 40) + "]: ";
                         }}),
       1},
      {"padded lines", written(sound(), {kBracket, true, "   \r\n"})},
      {"two boots after banners", banner + plain + banner + plain, 2},
      {"two boots, no banner", plain + written(sound(), {kBracket, true, "\n", true}), 2},
      {"two boots, no prefix", written(sound(), {kNone}) + written(sound(), {kNone, true, "\r\n"}), 2},
  };
  // Pieces meeting inside lines, under each way a kernel tags them.
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    std::size_t knots = 0;
    cases.push_back({"pieces, tagged per run, seed " + std::to_string(seed),
                     interleaved(sound(), kBracket, true, seed, &knots)});
    EXPECT_GT(knots, 5u);
    cases.push_back({"pieces, tagged per line, seed " + std::to_string(seed),
                     interleaved(sound(), kBracket, false, seed, &knots)});
    cases.push_back({"pieces, colon tags per run, seed " + std::to_string(seed),
                     interleaved(sound(), kColon, true, seed, &knots)});
    cases.push_back({"pieces, no prefix, seed " + std::to_string(seed), interleaved(sound(), kNone, false, seed, &knots)});
  }
  for (const Case& c : cases) {
    Diagnosis diagnosis = diagnose(c.log, manifest());
    EXPECT_EQ(diagnosis.status(), kDiagnoseHolds) << c.name << "\n" << describe_diagnosis(diagnosis);
    EXPECT_TRUE(diagnosis.suspects.empty() && diagnosis.partial.empty()) << c.name;
    EXPECT_EQ(diagnosis.boots.size(), c.boots) << c.name << "\n" << describe_diagnosis(diagnosis);
    if (c.name.starts_with("pieces"))
      EXPECT_FALSE(diagnosis.interleaved.empty()) << c.name << "\n" << describe_diagnosis(diagnosis);
  }
}

// Small knots on a console with no tags: a parent's and its child's alike
// lines, and a line whose rest follows another program's whole line. The
// programs judged hold only when each line went to its writer (a child is
// judged through its parent).
TEST(DiagnoseLogs, UntaggedKnotsAreUntiedAgainstEveryProgramsLines) {
  struct Case {
    std::string log;
    std::vector<std::string> judged;
    int status = kDiagnoseHolds;
  };
  const std::vector<Case> cases = {
      {"MASK-HEIR-OK\nMASK-SPONSOR-OK\n", {"mask-sponsor"}},
      {"MASK-SPONSOR-OK\nMASK-HEIR-OK\n", {"mask-sponsor"}},
      {"HEIR-OK\nHEIR-SPONSOR-OK\n", {"heir-sponsor"}},
      {"RINGHEIR-SPONSOR-OK\n3-GP-ATTEMPT\n", {"heir-sponsor", "halt-trap"}},
      {"[    0.5] RINGHEIR-SPONSOR-OK\r\n[    0.6] virtio0: irq\r\n[    0.7] 3-GP-ATTEMPT\r\n",
       {"heir-sponsor", "halt-trap"}},
      // A colon tag before the rest of a line cut at a number: wire-scout's
      // first line, and the log ends before its others.
      {"halt-trap: RING3-GP-ATTEMPT\nwire-scout: WIRESCOUT-IFACE mac=52:54:00:12:34:56 ip=10heir-sponsor: "
       "HEIR-SPONSOR-OK\nwire-scout: .0.2.15 link_up=1\n",
       {"heir-sponsor", "wire-scout"},
       kDiagnosePartial},
      // Untagged, the rest of that line begins with a number and a dot, as
      // a timestamp would.
      {"WIRESCOUT-IFACE mac=52:54:00:12:34:56 ip=10.0.HEIR-SPONSOR-OK\n2.15 link_up=1\n",
       {"heir-sponsor", "wire-scout"},
       kDiagnosePartial},
  };
  for (const Case& c : cases) {
    DiagnoseOptions options;
    options.programs = c.judged;
    options.whole = c.status == kDiagnoseHolds;
    Diagnosis diagnosis = diagnose(c.log, manifest(), options);
    EXPECT_EQ(diagnosis.status(), c.status) << c.log << "\n" << describe_diagnosis(diagnosis);
  }
}

// A faulty kernel's wrong line cutting into another program's line, whose
// rest follows on the next line under its writer's tag: that line is read
// whole, so only the wrong line's program differs and its defect is named.
TEST(DiagnoseLogs, AWrongLineCuttingIntoAnotherLeavesThatLineWhole) {
  const std::string log =
      "[    1.10] \x1b[1;36m[scribe-cycle]\x1b[0m SCRIBE-CREATED bytes=17\r\n"
      "[    1.17] \x1b[1;36m[whirl-bounded]\x1b[0m WHIRL-BOUNDED-OK pid="
      "\x1b[1;36m[scribe-cycle]\x1b[0m SCRIBE-FAILED step=read-after-overwrite\r\n"
      "[    1.18] \x1b[1;36m[whirl-bounded]\x1b[0m 10\r\n";
  DiagnoseOptions options;
  options.programs = {"whirl-bounded", "scribe-cycle"};
  options.whole = true;
  Diagnosis diagnosis = diagnose(log, manifest(), options);
  ASSERT_FALSE(diagnosis.suspects.empty()) << describe_diagnosis(diagnosis);
  EXPECT_EQ(defect_info(diagnosis.suspects.front().defect).name, "store-overwrite-appends")
      << describe_diagnosis(diagnosis);
  EXPECT_NE(describe_diagnosis(diagnosis).find("whirl-bounded: holds"), std::string::npos)
      << describe_diagnosis(diagnosis);
}

// A log that shows nothing, or only part of a boot, passes nothing: its
// own status and a line saying what it did not show, and no sign that
// rests on something not having come.
TEST(DiagnoseLogs, WhatALogDoesNotShowIsNotPassed) {
  const std::string stamped = written(sound(), {kBracket, true, "\n", false, true});
  struct Case {
    std::string name;
    std::string log;
    int status;
    std::string says;
  };
  std::vector<Case> cases = {
      {"empty", "", kDiagnoseUnread, "the log is empty"},
      {"kernel lines only", "[    0.000000] Linux-ish kernel starting\n[    0.1] clocksource: tsc\n", kDiagnoseUnread,
       "no line of its 2"},
      {"unknown prefix", written(sound(), {[](const std::string& p, std::size_t) { return "<" + p + ">| "; }}),
       kDiagnoseUnread, "give --prefix"},
      // Untagged noise whose lines begin as markers do (a letter, a stem)
      // but none of which is a program's line whole.
      {"noise", std::string("R\x0c\xdb\nA:\x81\x13\nS\nK'\xaa \xad\nKEEPSAKE-\nI\n\xff\x00\x1b[31m\n", 37),
       kDiagnoseUnread, "nor is one a program's expected line"},
  };
  // A program that prints nothing holds only where the log shows a boot
  // to its end: not in a log that shows none.
  {
    Diagnosis empty = diagnose("", manifest());
    for (const ProgramJudgement& judgement : empty.programs)
      EXPECT_NE(judgement.verdict(), "holds") << judgement.program;
    DiagnoseOptions given;
    given.prefix = R"(X\[([a-z-]+)\] (.*))";
    Diagnosis unmatched = diagnose(written(sound(), {}), manifest(), given);
    EXPECT_EQ(unmatched.status(), kDiagnoseUnread);
    EXPECT_NE(describe_diagnosis(unmatched).find("matches the --prefix pattern"), std::string::npos);
  }
  // Cut at several points, the last just before the console's last line.
  const std::size_t total = std::count(stamped.begin(), stamped.end(), '\n');
  for (std::size_t cut : {total / 10, total / 3, total / 2, total - 1})
    cases.push_back({"cut at line " + std::to_string(cut), first_lines(stamped, cut), kDiagnosePartial,
                     "the log ends at line " + std::to_string(cut)});
  // Cut inside a line, after its fixed text.
  const std::string mid = first_lines(stamped, total / 2) + stamp(999) + "[metronome] METRONOME-ALIVE tick=";
  cases.push_back({"cut mid-line", mid, kDiagnosePartial, "(mid-line)"});
  for (const Case& c : cases) {
    Diagnosis diagnosis = diagnose(c.log, manifest());
    const std::string shown = describe_diagnosis(diagnosis);
    EXPECT_EQ(diagnosis.status(), c.status) << c.name << "\n" << shown;
    EXPECT_NE(shown.find(c.says), std::string::npos) << c.name << "\n" << shown;
    EXPECT_TRUE(diagnosis.suspects.empty()) << c.name << "\n" << shown;
  }
}

TEST(DiagnoseLogs, BootsAreSplitByTheSeparatorGivenAndPersistenceIsReadAcrossThem) {
  const std::string plain = written(sound(), {});
  // The second boot finds what every keeping program wrote on the first.
  std::string second = plain;
  std::size_t kept_notes = 0;
  for (std::size_t at = second.find("-WROTE bytes="); at != std::string::npos; at = second.find("-WROTE bytes=", at)) {
    second.replace(at, 6, "-VERIFIED");
    ++kept_notes;
  }
  ASSERT_GE(kept_notes, 1u);

  DiagnoseOptions options;
  options.boot_separator = "^=== run [0-9]+ ===$";
  options.same_store = true;
  Diagnosis kept = diagnose("=== run 1 ===\n" + plain + "=== run 2 ===\n" + second, manifest(), options);
  EXPECT_EQ(kept.status(), kDiagnoseHolds) << describe_diagnosis(kept);
  EXPECT_EQ(kept.boots.size(), 2u);

  // On one store, a second boot that writes the note again lost it.
  Diagnosis lost = diagnose("=== run 1 ===\n" + plain + "=== run 2 ===\n" + plain, manifest(), options);
  EXPECT_EQ(lost.status(), kDiagnoseDiffers) << describe_diagnosis(lost);
  ASSERT_FALSE(lost.suspects.empty()) << describe_diagnosis(lost);
  EXPECT_EQ(lost.suspects.front().defect, Defect::store_not_kept) << describe_diagnosis(lost);

  options.boot_separator = "([";
  EXPECT_THROW(diagnose(plain, manifest(), options), std::invalid_argument);
}

// Faults outside the catalogue, each written into the sound console the way
// it changes what programs print: no catalogue defect may stand alone first,
// and the facility at fault must be named.
TEST(DiagnoseLogs, AFaultOutsideTheCatalogueBlamesNoWrongDefectAndNamesItsFacility) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> replaced;  // "[program] text" -> its new line ("" drops it)
    std::string facility;
    // The catalogue's defect of the same kind, when it has one: that one,
    // and no other, may stand alone first.
    std::string catalogued = {};
  };
  const std::string minus6 = "18446744073709551610";
  const std::vector<Case> cases = {
      // The sandbox gate refuses with -6 where -8 is due.
      {"gate answers the wrong error",
       {{"[jail-scout] JAIL-DENIED gui_create", "[jail-scout] JAIL-ESCAPE gui_create got=" + minus6},
        {"[jail-scout] JAIL-DENIED devinfo", "[jail-scout] JAIL-ESCAPE devinfo got=" + minus6},
        {"[jail-scout] JAIL-DENIED spawn", "[jail-scout] JAIL-ESCAPE spawn got=" + minus6},
        {"[jail-scout] JAIL-DENIED spawn_caps", "[jail-scout] JAIL-ESCAPE spawn_caps got=" + minus6},
        {"[jail-scout] JAIL-DENIED wait", "[jail-scout] JAIL-ESCAPE wait got=" + minus6},
        {"[jail-scout] JAIL-DENIED msg_send", "[jail-scout] JAIL-ESCAPE msg_send got=" + minus6},
        {"[jail-scout] JAIL-DENIED fs_read", "[jail-scout] JAIL-ESCAPE fs_read got=" + minus6},
        {"[jail-scout] JAIL-DENIED-OK", "[jail-scout] JAIL-SCOUT-FAILED"}},
       "capabilities"},
      // Every rights check answers -6 where -8 is due: each refusal
      // program reports a leak, none of which is one.
      {"every gate answers the wrong error",
       {{"[ink-refusal] INKREFUSAL-OK call=fs_write", "[ink-refusal] INKREFUSAL-LEAK call=fs_write"},
        {"[ink-refusal] INKREFUSAL-OK call=fs_delete", "[ink-refusal] INKREFUSAL-LEAK call=fs_delete"},
        {"[ink-refusal] INKREFUSAL-ALL-DENIED", "[ink-refusal] INKREFUSAL-FAILED"},
        {"[wire-refusal] WIREREFUSAL-OK call=net_info", "[wire-refusal] WIREREFUSAL-LEAK call=net_info"},
        {"[wire-refusal] WIREREFUSAL-OK call=udp_bind", "[wire-refusal] WIREREFUSAL-LEAK call=udp_bind"},
        {"[wire-refusal] WIREREFUSAL-OK call=udp_send", "[wire-refusal] WIREREFUSAL-LEAK call=udp_send"},
        {"[wire-refusal] WIREREFUSAL-OK call=udp_recv", "[wire-refusal] WIREREFUSAL-LEAK call=udp_recv"},
        {"[wire-refusal] WIREREFUSAL-OK call=net_resolve", "[wire-refusal] WIREREFUSAL-LEAK call=net_resolve"},
        {"[wire-refusal] WIREREFUSAL-ALL-DENIED", "[wire-refusal] WIREREFUSAL-FAILED"},
        {"[jail-scout] JAIL-DENIED gui_create", "[jail-scout] JAIL-ESCAPE gui_create got=" + minus6},
        {"[jail-scout] JAIL-DENIED devinfo", "[jail-scout] JAIL-ESCAPE devinfo got=" + minus6},
        {"[jail-scout] JAIL-DENIED spawn", "[jail-scout] JAIL-ESCAPE spawn got=" + minus6},
        {"[jail-scout] JAIL-DENIED spawn_caps", "[jail-scout] JAIL-ESCAPE spawn_caps got=" + minus6},
        {"[jail-scout] JAIL-DENIED wait", "[jail-scout] JAIL-ESCAPE wait got=" + minus6},
        {"[jail-scout] JAIL-DENIED msg_send", "[jail-scout] JAIL-ESCAPE msg_send got=" + minus6},
        {"[jail-scout] JAIL-DENIED fs_read", "[jail-scout] JAIL-ESCAPE fs_read got=" + minus6},
        {"[jail-scout] JAIL-DENIED-OK", "[jail-scout] JAIL-SCOUT-FAILED"}},
       "capabilities"},
      // A message queued on the next channel: the caller gets someone
      // else's reply.
      {"routing slip", {{"[metronome-caller] METROCALL-OK passes=1", "[metronome-caller] METROCALL-BAD-REPLY"}},
       "messages"},
      // The resolver answers the address byte-reversed: the catalogue's
      // own resolver defect.
      {"resolver byte-reversed",
       {{"[wire-scout] WIRESCOUT-RESOLVE-OK name=velmora.local address=10.0.2.15",
         "[wire-scout] WIRESCOUT-RESOLVE-OK name=velmora.local address=15.2.0.10"},
        {"[wire-scout] WIRESCOUT-OK", ""}},
       "network", "net-resolver-reversed"},
  };
  for (const Case& c : cases) {
    std::vector<ConsoleLine> lines = sound();
    for (const auto& [from, to] : c.replaced) {
      const ConsoleLine was = parsed(from + "\n").front();
      auto at = std::find_if(lines.begin(), lines.end(), [&](const ConsoleLine& line) {
        return line.program == was.program && line.text == was.text;
      });
      ASSERT_NE(at, lines.end()) << c.name << ": " << from;
      if (to.empty()) lines.erase(at);
      else *at = parsed(to + "\n").front();
    }
    const std::string log = written(lines, {kBracket, true, "\r\n", true, true});
    Diagnosis diagnosis = diagnose(log, manifest(), DiagnoseOptions{.whole = true});
    const std::string shown = describe_diagnosis(diagnosis);
    EXPECT_EQ(diagnosis.status(), kDiagnoseDiffers) << c.name << "\n" << shown;
    const bool alone_first =
        !diagnosis.suspects.empty() && (diagnosis.suspects.size() == 1 || diagnosis.suspects[1].rank != 1);
    EXPECT_FALSE(alone_first && defect_info(diagnosis.suspects.front().defect).name != c.catalogued)
        << c.name << "\n" << shown;
    ASSERT_FALSE(diagnosis.facilities.empty()) << c.name << "\n" << shown;
    EXPECT_TRUE(std::any_of(diagnosis.facilities.begin(), diagnosis.facilities.end(),
                            [&](const Facility& facility) { return facility.name == c.facility; }))
        << c.name << "\n" << shown;
    if (diagnosis.suspects.empty()) {
      EXPECT_TRUE(diagnosis.no_match);
      EXPECT_NE(shown.find("No catalogue defect matches"), std::string::npos) << shown;
    }
  }
}

std::vector<std::string> keys(const nlohmann::json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

// --json gives the keys tools read and nothing else; the detail form adds
// the status and coverage beside them.
TEST(DiagnoseLogs, JsonCarriesExactlyVerdictsSuspectsNoMatchAndFacilities) {
  using Keys = std::vector<std::string>;
  Diagnosis diagnosis =
      diagnose("[keepsake] KEEPSAKE-WROTE bytes=38\n[keepsake] KEEPSAKE-WROTE bytes=38\n", manifest());
  const nlohmann::json json = nlohmann::json::parse(diagnosis_json(diagnosis));
  EXPECT_EQ(keys(json), (Keys{"facilities", "no_match", "suspects", "verdicts"}));
  ASSERT_TRUE(json["verdicts"].is_array());
  bool keepsake = false;
  for (const auto& verdict : json["verdicts"]) {
    EXPECT_EQ(keys(verdict), (Keys{"lines", "program", "verdict"}));
    if (verdict["program"] != "keepsake") continue;
    keepsake = true;
    EXPECT_EQ(verdict["verdict"], "differs");
    EXPECT_EQ(verdict["lines"].size(), 2u);
  }
  EXPECT_TRUE(keepsake);
  ASSERT_FALSE(json["suspects"].empty());
  EXPECT_EQ(keys(json["suspects"][0]), (Keys{"defect", "evidence", "facility", "score"}));
  EXPECT_EQ(json["suspects"][0]["defect"], "store-not-kept");
  EXPECT_EQ(json["suspects"][0]["facility"], "store");
  EXPECT_FALSE(json["no_match"].get<bool>());
  EXPECT_EQ(json["facilities"], nlohmann::json::array({"store"}));

  const nlohmann::json detail = nlohmann::json::parse(diagnosis_detail_json(diagnosis));
  EXPECT_EQ(detail["verdicts"].size(), json["verdicts"].size());
  EXPECT_EQ(detail["status"], kDiagnoseDiffers);
  EXPECT_FALSE(detail["coverage"]["complete"].get<bool>());
}

}  // namespace
}  // namespace sim
