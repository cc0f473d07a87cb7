/*
 * Parses every embedded sheet once, checks what ties the sheets to each other, and builds the boot
 * manifest from the booted ones. all_sheets holds the parsed list, sorted by program name, in a
 * function-local static; find_sheet and find_sign search it linearly. boot_manifest_text walks the
 * booted sheets in boot order and picks each one's expect by the store state, and
 * default_manifest_text caches the manifest for a store of either state.
 */
#include "programs/sheets.hpp"

#include <algorithm>
#include <map>

#include "programs/embedded_sheets.hpp"

namespace sim {

namespace {

// Linear search by name; null when no sheet matches.
const Sheet* find_in(const std::vector<Sheet>& sheets, std::string_view program) {
  for (const Sheet& sheet : sheets)
    if (sheet.program == program) return &sheet;
  return nullptr;
}

// Prefixes the sheet's path so the error names the file at fault.
[[noreturn]] void fail(const Sheet& sheet, const std::string& what) {
  throw SheetError("user/" + sheet.program + "/sheet.json: " + what);
}

std::vector<const Sheet*> booted(const std::vector<Sheet>& sheets) {
  std::vector<const Sheet*> out;
  for (const Sheet& sheet : sheets)
    if (sheet.boot) out.push_back(&sheet);
  // Ties cannot arise here: parse_sheets refuses two sheets with the same order.
  std::sort(out.begin(), out.end(), [](const Sheet* a, const Sheet* b) { return a->boot->order < b->boot->order; });
  return out;
}

}  // namespace

std::vector<Sheet> parse_sheets(const std::vector<std::pair<std::string, std::string>>& texts) {
  std::vector<Sheet> sheets;
  for (const auto& [program, text] : texts) sheets.push_back(parse_sheet(program, text));
  // The cross-checks run only after every sheet is parsed, because a peer or parent may come later
  // in texts.
  std::sort(sheets.begin(), sheets.end(), [](const Sheet& a, const Sheet& b) { return a.program < b.program; });
  std::map<long, const Sheet*> orders;
  for (const Sheet& sheet : sheets) {
    if (sheet.peer && !find_in(sheets, *sheet.peer)) fail(sheet, "\"peer\": no sheet of " + *sheet.peer);
    if (sheet.started_by && !find_in(sheets, sheet.started_by->program))
      fail(sheet, "\"started_by\": no sheet of " + sheet.started_by->program);
    if (!sheet.boot) continue;
    // emplace fails when the order is already taken, and `at` then points to its holder: with two
    // sheets at order 210, the later one by name fails, naming the earlier.
    auto [at, added] = orders.emplace(sheet.boot->order, &sheet);
    if (!added)
      fail(sheet, "\"boot.order\" " + std::to_string(sheet.boot->order) + " is " + at->second->program +
                      "'s too (each program has a place of its own)");
  }
  return sheets;
}

const std::vector<Sheet>& all_sheets() {
  // Parsed on the first call; if parsing throws, the static stays uninitialized and the next call
  // parses again.
  static const std::vector<Sheet> sheets = [] {
    std::vector<std::pair<std::string, std::string>> texts;
    for (const EmbeddedSheet& sheet : embedded_sheets()) texts.emplace_back(sheet.program, sheet.text);
    return parse_sheets(texts);
  }();
  return sheets;
}

const Sheet* find_sheet(std::string_view program) { return find_in(all_sheets(), program); }

const SheetSign* find_sign(std::string_view program, std::string_view name) {
  const Sheet* sheet = find_sheet(program);
  return sheet ? sheet->sign(name) : nullptr;
}

std::string boot_manifest_text(StoreState store) {
  nlohmann::json programs = nlohmann::json::array();
  for (const Sheet* sheet : booted(all_sheets())) {
    nlohmann::json entry = sheet->boot->settings;
    entry["program"] = sheet->program;
    entry["about"] = sheet->about;
    // A sheet without after_restart always gets expect; otherwise a fresh store gets expect, a
    // kept one gets after_restart, and either gets both merged line by line.
    if (!sheet->after_restart || store == StoreState::fresh) entry["expect"] = expect_json(*sheet, sheet->expect);
    else if (store == StoreState::kept) entry["expect"] = expect_json(*sheet, *sheet->after_restart);
    else entry["expect"] = either_expect_json(*sheet, sheet->expect, *sheet->after_restart);
    programs.push_back(std::move(entry));
  }
  return nlohmann::json{{"programs", programs}}.dump(2) + "\n";
}

const std::string& default_manifest_text() {
  static const std::string text = boot_manifest_text(StoreState::either);
  return text;
}

}  // namespace sim
