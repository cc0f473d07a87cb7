/*
 * Reads which shard of a split campaign this process runs, either from a "K/N" argument or from
 * the CI environment variables, and rejects malformed or out-of-range values with ShardError.
 */
#include "system/shard.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>

namespace sim {

namespace {

std::optional<u64> whole_number(std::string_view text) {
  u64 value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit and accepts no sign or space, so "2x", "+2" and "" are
  // all refused, as is a value too large for u64.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Shard parse_shard(std::string_view text) {
  std::size_t slash = text.find('/');
  std::optional<u64> index, count;
  if (slash != std::string_view::npos) {
    index = whole_number(text.substr(0, slash));
    count = whole_number(text.substr(slash + 1));
  }
  if (!index || !count) throw ShardError("a shard is K/N, e.g. 2/4, not \"" + std::string(text) + "\"");
  // "0/4" and "5/4" are refused here, while "2/4" gives index 2 of 4.
  if (*count == 0 || *index == 0 || *index > *count)
    throw ShardError("shard " + std::string(text) + ": K must be from 1 to N");
  return Shard{*index, *count};
}

std::optional<Shard> shard_from_environment() {
  const char* total = std::getenv("TEST_TOTAL_SHARDS");
  if (!total || !*total) return std::nullopt;
  const char* index = std::getenv("TEST_SHARD_INDEX");
  std::optional<u64> count = whole_number(total);
  // An unset index is parsed as the empty string and so refused; a total without an index is an
  // error, not a whole campaign.
  std::optional<u64> from_zero = whole_number(index ? index : "");
  if (!count || *count == 0 || !from_zero || *from_zero >= *count)
    throw ShardError(std::string("TEST_SHARD_INDEX=") + (index ? index : "(unset)") + " TEST_TOTAL_SHARDS=" + total +
                     ": the index counts from 0 and is below the total");
  // Opening the file in append mode creates it when it is missing and leaves any content it has.
  if (const char* status = std::getenv("TEST_SHARD_STATUS_FILE"); status && *status) std::ofstream(status, std::ios::app);
  // The environment counts from 0 and Shard from 1: TEST_SHARD_INDEX=1 with TEST_TOTAL_SHARDS=4
  // gives shard 2/4.
  return Shard{*from_zero + 1, *count};
}

}  // namespace sim
