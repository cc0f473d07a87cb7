// Every program's sheet, compiled into velmora-sim from user/*/sheet.json,
// and what comes from them: the default boot manifest and the signs the
// diagnosis reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "programs/sheet.hpp"

namespace sim {

// Every sheet, by program name. Read and checked on first use; throws
// SheetError naming the sheet at fault.
const std::vector<Sheet>& all_sheets();
const Sheet* find_sheet(std::string_view program);

// A named sign of a program's sheet, or nothing.
const SheetSign* find_sign(std::string_view program, std::string_view name);

// What the store holds when a boot starts, for the programs whose run after
// a restart differs (keepsake): nothing of an earlier boot, what the boot
// before left, or either.
enum class StoreState { fresh, kept, either };

// The boot manifest (judge/manifest.hpp) of the programs booted by default,
// in their order.
std::string boot_manifest_text(StoreState store);

// The manifest velmora-sim boots by default: on a store of either state.
const std::string& default_manifest_text();

// Reads the sheets of the program names given, as the build embeds them:
// each name's text; the checks across sheets included.
std::vector<Sheet> parse_sheets(const std::vector<std::pair<std::string, std::string>>& texts);

}  // namespace sim
