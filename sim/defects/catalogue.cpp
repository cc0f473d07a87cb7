/*
 * Builds the defect catalogue once from defects.def and answers lookups by defect, by name and by
 * backend. The macros turn each DEFECT line into an Entry: ONLY lists backends, EVERY_BACKEND
 * gives an empty list, and MODEL or PLATFORM sets in_model. Each sign is then resolved by name to
 * its sheet's SheetSign. The catalogue keeps the order of the Defect enum, which is built from the
 * same file, so a defect's value is its index.
 */
#include "defects/catalogue.hpp"

#include <algorithm>
#include <stdexcept>

#include "programs/sheets.hpp"

namespace sim {

namespace {

struct SignName {
  std::string_view program;
  std::string_view name;
};

// A defect's entry as defects.def writes it; its signs by name.
struct Entry {
  DefectInfo info;
  std::vector<SignName> signs;
};

// A sign that names no sign in its program's sheet throws logic_error during the build, so the
// first call to defect_catalogue fails instead of yielding a defect with a missing sign.
std::vector<DefectInfo> build() {
#define EVERY_BACKEND {}
#define ONLY(...) {__VA_ARGS__}
#define MODEL(...) true
#define PLATFORM(...) false
#define CATCHERS(...) {__VA_ARGS__}
#define SIDE_EFFECTS(...) {__VA_ARGS__}
#define SIGNS(...) {__VA_ARGS__}
// The signs field of DefectInfo starts empty here and is filled from Entry::signs below.
#define DEFECT(id, name, facility, backends, description, carried_out, catchers, side_effects, signs, gap) \
  {{Defect::id, name, facility, backends, description, carried_out, catchers, side_effects, {}, gap}, signs},
  const std::vector<Entry> entries = {
#include "defects/defects.def"
  };
#undef DEFECT
#undef SIGNS
#undef SIDE_EFFECTS
#undef CATCHERS
#undef PLATFORM
#undef MODEL
#undef ONLY
#undef EVERY_BACKEND
  std::vector<DefectInfo> catalogue;
  for (const Entry& entry : entries) {
    DefectInfo info = entry.info;
    for (const SignName& sign : entry.signs) {
      const SheetSign* found = find_sign(sign.program, sign.name);
      if (!found)
        throw std::logic_error("defect " + std::string(info.name) + ": user/" + std::string(sign.program) +
                               "/sheet.json has no sign \"" + std::string(sign.name) + "\"");
      info.signs.push_back(found);
    }
    catalogue.push_back(std::move(info));
  }
  return catalogue;
}

// Example: {"a", "b"} gives "a and b"; an empty list gives an empty string.
std::string joined(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::string_view name : names) text += (text.empty() ? "" : " and ") + std::string(name);
  return text;
}

}  // namespace

bool DefectInfo::runs_under(std::string_view backend) const {
  return backends.empty() || std::find(backends.begin(), backends.end(), backend) != backends.end();
}

const std::vector<DefectInfo>& defect_catalogue() {
  // A function-local static, so the build runs once, on first use, even when several threads call
  // at once.
  static const std::vector<DefectInfo> catalogue = build();
  return catalogue;
}

// at() throws for Defect::count_ or any value past the list.
const DefectInfo& defect_info(Defect defect) { return defect_catalogue().at(static_cast<std::size_t>(defect)); }

std::optional<Defect> defect_by_name(std::string_view name) {
  for (const DefectInfo& info : defect_catalogue())
    if (info.name == name) return info.defect;
  return std::nullopt;
}

// A name given twice sets the same bit again, so duplicates are harmless.
Defects defects_from_names(const std::vector<std::string>& names) {
  Defects defects;
  for (const std::string& name : names) {
    auto defect = defect_by_name(name);
    if (!defect) throw std::invalid_argument("no such defect: " + name + " (velmora-sim defects lists them)");
    defects.add(*defect);
  }
  return defects;
}

// Walks the catalogue in order; the first switched-on defect the backend cannot carry out throws.
void check_backend(const Defects& defects, std::string_view backend) {
  for (const DefectInfo& info : defect_catalogue())
    if (defects.has(info.defect) && !info.runs_under(backend))
      throw std::invalid_argument("--defect " + std::string(info.name) + " is carried out by the " +
                                  joined(info.backends) + " runner only; it cannot run with --backend " +
                                  std::string(backend));
}

}  // namespace sim
