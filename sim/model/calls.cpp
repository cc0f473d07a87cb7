/*
 * Looks calls up in kCallTable, by number with a linear scan, or hands out the whole table as a
 * span.
 */
#include "model/calls.hpp"

namespace sim {

std::optional<CallInfo> call_info(std::uint64_t number) {
  for (const CallInfo& info : kCallTable)
    if (info.number == number) return info;
  return std::nullopt;
}

std::span<const CallInfo> all_calls() { return kCallTable; }

}  // namespace sim
