// One part of a campaign split over machines: shard K of N takes every unit
// (a fuzz run, a matrix row) whose index i over the whole campaign has
// i mod N == K - 1, so that the N shards are disjoint, each is the same on
// every machine, and together they are exactly the whole campaign.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "model/result.hpp"

namespace sim {

struct Shard {
  u64 index = 1;  // 1 .. count
  u64 count = 1;
  bool whole() const { return count == 1; }
  bool owns(u64 unit) const { return unit % count == index - 1; }
  std::string text() const { return std::to_string(index) + "/" + std::to_string(count); }
  bool operator==(const Shard&) const = default;
};

// A shard named wrongly, on the command line or in the environment.
class ShardError : public std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// "K/N" with 1 <= K <= N; throws ShardError.
Shard parse_shard(std::string_view text);

// The convention of CI systems and test runners: TEST_TOTAL_SHARDS and
// TEST_SHARD_INDEX (counted from 0). Nothing when TEST_TOTAL_SHARDS is
// unset; throws ShardError when they are malformed. Where the environment
// names TEST_SHARD_STATUS_FILE the file is touched, which tells the runner
// that sharding was honoured.
std::optional<Shard> shard_from_environment();

}  // namespace sim
