// The catalogue of kernel defects: each defect's name (what --defect takes),
// its family, one line saying what the faulty kernel does, the programs
// meant to catch it, and the marker lines that point to it in a console.
//
// The catchers are our own reading of what each program exists to check,
// not a record of what was measured: the matrix holds the measurement
// against them. A defect with no catcher is a known gap of the suite, and
// `gap` says why no program sees it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "defects/defects.hpp"

namespace sim {

// A console line of one program that points to a defect: `times` matching
// lines at least (a marker a sound system prints fewer times), exactly or
// at most; `last` asks that the line be the program's last (where it
// stopped short). A sign says nothing about a program the transcript never
// names.
struct Sign {
  enum class Count { at_least, exactly, at_most };
  std::string_view program;
  std::string_view pattern;  // a regular expression matching the whole line
  unsigned times = 1;
  Count count = Count::at_least;
  bool last = false;
};

struct DefectInfo {
  Defect defect;
  std::string_view name;
  std::string_view family;  // store, network, capabilities, messages, platform, supervisor
  std::string_view description;
  std::vector<std::string_view> catchers;  // programs meant to catch it; empty: a known gap
  std::vector<Sign> signs;
  std::string_view gap;  // with no catchers: why no program is meant to catch it
};

const std::vector<DefectInfo>& defect_catalogue();
const DefectInfo& defect_info(Defect defect);
std::optional<Defect> defect_by_name(std::string_view name);

// The set of the names given; throws std::invalid_argument naming an
// unknown one.
Defects defects_from_names(const std::vector<std::string>& names);

}  // namespace sim
