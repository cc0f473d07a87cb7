// Diagnosis from a console transcript of any kernel: each program's marker
// lines judged against what the manifest expects of it, and the defects of
// the catalogue whose evidence the transcript shows, most specific first.
//
// A transcript line names its program through a prefix pattern: a regular
// expression whose first group is the program and whose second is the
// line's text (ours, "[program] text", by default). Lines that do not match
// it are of other origin (a kernel's own log) and are ignored. Only console
// lines are judged: how a program ended is not in a transcript.
//
// A program's expected lines may repeat (a service's later runs, a second
// boot): after a complete sequence further lines start it again, and only
// the last may stop short. A line cut off by its program's end (ours mark
// it " (no line feed)") is no marker. A program the transcript never names
// is not judged, unless the transcript names more than half of the
// manifest's programs: then it is of a whole boot, and a program that
// printed nothing there differs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "defects/catalogue.hpp"
#include "judge/manifest.hpp"

namespace sim {

inline constexpr std::string_view kOurPrefix = R"(\[([A-Za-z0-9._-]+)\] (.*))";

struct ProgramJudgement {
  std::string program;
  bool seen = false;   // the transcript has lines of it
  bool holds = true;   // its markers are what the manifest expects
  std::string problem; // the first line that differs, when it does not hold
};

struct Suspect {
  Defect defect;
  double score = 0;
  unsigned signs = 0;                 // its signs the transcript shows: more ranks first among equal scores
  std::vector<std::string> evidence;  // "[program] text" lines pointing to it, or the differing markers
};

struct Diagnosis {
  std::vector<ProgramJudgement> programs;  // the manifest's, in its order
  std::vector<Suspect> suspects;           // most specific first
  std::size_t lines = 0;                   // lines that named a program
  std::size_t ignored = 0;                 // lines of other origin
};

// Throws std::invalid_argument for a prefix pattern that is no regular
// expression with two groups.
Diagnosis diagnose(std::string_view transcript, const Manifest& manifest,
                   std::string_view prefix = kOurPrefix);

std::string describe_diagnosis(const Diagnosis& diagnosis);

}  // namespace sim
