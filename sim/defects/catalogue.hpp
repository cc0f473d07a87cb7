// The catalogue of kernel defects, as listed in defects.def: each defect's
// name (what --defect takes), its facility, the backends that can carry it
// out, one line saying what the faulty kernel does, the programs meant to
// catch it, and the signs of the programs' sheets (console lines) that
// point to it.
//
// The catchers are our own reading of what each program exists to check
// and can see, not a record of what was measured: the matrix holds the
// measurement against them. Programs that notice a defect only as a side
// effect are listed apart. A defect with no catcher is a known gap of the
// suite, and `gap` says why no program is meant to see it.
#pragma once

#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "defects/defects.hpp"
#include "programs/sheet.hpp"

namespace sim {

struct DefectInfo {
  Defect defect;
  std::string_view name;
  std::string_view facility;  // store, network, capabilities, processes, messages, platform, supervisor
  std::vector<std::string_view> backends;  // the backends that can carry it out; empty: every one
  std::string_view description;
  bool in_model = false;  // carried out by the kernel model (model_faults.hpp), else by the platform (platform_faults.hpp)
  std::vector<std::string_view> catchers;  // programs meant to catch it; empty: a known gap
  // Programs that notice it only as a side effect of what they check (a
  // starved service, a value kept in a register): not meant to catch it.
  std::vector<std::string_view> side_effects;
  std::vector<const SheetSign*> signs;  // the programs' sheets' signs that point to it
  std::string_view gap;  // with no catchers: why no program is meant to catch it

  bool runs_under(std::string_view backend) const;
};

// A defect's signs as the sheets hold them.
inline auto signs_of(const DefectInfo& info) {
  return info.signs | std::views::transform([](const SheetSign* sign) -> const SheetSign& { return *sign; });
}

const std::vector<DefectInfo>& defect_catalogue();
const DefectInfo& defect_info(Defect defect);
std::optional<Defect> defect_by_name(std::string_view name);

// The set of the names given; throws std::invalid_argument naming an
// unknown one.
Defects defects_from_names(const std::vector<std::string>& names);

// Throws std::invalid_argument, in one line, when a defect switched on is
// one the backend cannot carry out.
void check_backend(const Defects& defects, std::string_view backend);

}  // namespace sim
