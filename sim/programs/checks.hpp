// Checks across a program's lines that its grammar's letters cannot say
// (counts that must agree, an order of numbers), named by the sheets. Each
// sees the program's complete lines, every one of them of its grammar and
// at least one, and answers what is wrong, or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using LineCheck = std::optional<std::string> (*)(const std::vector<std::string>& lines);

// Nothing for a name no check has.
LineCheck find_line_check(std::string_view name);

}  // namespace sim
