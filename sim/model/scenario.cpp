/*
 * Decides which injected row replaces a call, keeping how often each row has fired and how many
 * matching calls each (row, process) pair has seen, across calls.
 */
#include "model/scenario.hpp"

namespace sim {

Scenario::Scenario(std::vector<Injection> rows) : rows_(std::move(rows)), fired_(rows_.size()) {}

const Injection* Scenario::match(u64 pid, std::string_view program, u64 number,
                                 const std::array<u64, 3>& args) {
  const Injection* fired = nullptr;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Injection& row = rows_[i];
    if (row.call != number) continue;
    if (!row.program.empty() && row.program != program) continue;
    bool same_args = true;
    for (std::size_t a = 0; a < 3; ++a)
      if (row.args[a] && *row.args[a] != args[a]) same_args = false;
    if (!same_args) continue;
    // Counted even when an earlier row already fired, so rows nth=1 and nth=2 on one call answer a
    // process's first and second calls.
    u64 count = ++seen_[{i, pid}];
    if (!fired && (!row.nth || *row.nth == count)) {
      fired = &row;
      ++fired_[i];
    }
  }
  return fired;
}

}  // namespace sim
