// Injected answers: a scenario replaces the kernel's answer to chosen calls,
// so that each edge case of a program is one row (its file form:
// judge/scenario_file.hpp).
//
// A row names a call (and optionally a program and the exact arguments) and
// which of the matching calls it replaces: the n-th (counted from 1, per
// process, among the calls that match the row) or every one. The first row
// in order that fires gives the answer: its result and, for a call that
// fills a buffer, the bytes stored at the buffer's start (cut to its
// capacity). The kernel does not carry out a call whose answer is injected,
// unless the row says carry_out: then the kernel carries it out (a write
// still reaches the console) and the row's result and bytes replace what it
// answered, when it answered at once.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/result.hpp"

namespace sim {

struct Injection {
  std::string program;  // empty: any program
  u64 call = 0;
  std::optional<u64> nth;  // nothing: every matching call
  std::array<std::optional<u64>, 3> args{};  // each set argument must be equal
  u64 result = 0;
  std::optional<std::vector<std::uint8_t>> bytes;
  bool carry_out = false;  // carried out by the kernel, then answered as the row says
};

class ScenarioError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Scenario {
 public:
  Scenario() = default;
  explicit Scenario(std::vector<Injection> rows);

  // The row that answers this call of process pid (named program), or
  // nothing. Every row whose filter matches counts the call, fired or not.
  const Injection* match(u64 pid, std::string_view program, u64 number,
                         const std::array<u64, 3>& args);

  const std::vector<Injection>& rows() const { return rows_; }
  // How often row i has given an answer.
  u64 fired(std::size_t i) const { return fired_.at(i); }
  bool empty() const { return rows_.empty(); }

 private:
  std::vector<Injection> rows_;
  std::vector<u64> fired_;  // by row
  std::map<std::pair<std::size_t, u64>, u64> seen_;  // (row, pid) -> matching calls
};

}  // namespace sim
