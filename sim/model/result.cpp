/*
 * Builds one table of error codes from errors.def, the same list result.hpp expands into
 * constants, and looks codes and names up in it. Each lookup scans in list order, so the first
 * entry wins.
 */
#include "model/result.hpp"

namespace sim {

namespace {
constexpr ErrorInfo kErrors[] = {
#define ERROR_CODE(name, value, meaning) {static_cast<u64>(value), #name, meaning},
#include "errors.def"
#undef ERROR_CODE
};

// A null result lets error_name and error_meaning answer nothing for any value not in the table.
const ErrorInfo* find(u64 code) {
  for (const ErrorInfo& error : kErrors)
    if (error.code == code) return &error;
  return nullptr;
}
}  // namespace

std::span<const ErrorInfo> all_errors() { return kErrors; }

std::optional<std::string_view> error_name(u64 result) {
  if (const ErrorInfo* error = find(result)) return error->name;
  return std::nullopt;
}

std::optional<u64> error_by_name(std::string_view name) {
  for (const ErrorInfo& error : kErrors)
    if (error.name == name) return error.code;
  return std::nullopt;
}

std::optional<std::string_view> error_meaning(u64 result) {
  if (const ErrorInfo* error = find(result)) return error->meaning;
  return std::nullopt;
}

}  // namespace sim
