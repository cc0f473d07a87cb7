#include "model/channels.hpp"

#include <utility>

namespace sim {

u64 Channels::check_send(u64 channel, u64 length) {
  if (channel >= kChannels || length > kMaxMessage) return ERR_INVALID;
  return 0;
}

u64 Channels::send(u64 channel, std::span<const std::uint8_t> message) {
  if (u64 refused = check_send(channel, message.size()); refused != 0) return refused;
  auto& queue = queues_[faults.odd_to_even ? channel & ~u64{1} : channel];  // fault: hook
  if (queue.size() >= kDepth) return ERR_TIMED_OUT;
  if (faults.first_lost && !std::exchange(used_[channel], true)) return message.size();  // fault: hook
  for (u64 copy = faults.copies; copy > 0 && queue.size() < kDepth; --copy)  // fault: hook
    queue.emplace_back(message.begin(), message.end());
  return message.size();
}

Channels::Received Channels::recv(u64 channel, u64 capacity) {
  if (channel >= kChannels) return {ERR_INVALID, {}};
  auto& queue = queues_[channel];
  if (queue.empty()) return {ERR_TIMED_OUT, {}};
  std::vector<std::uint8_t> message = std::move(queue.front());
  queue.pop_front();
  if (message.size() > capacity) return {ERR_INVALID, {}};
  const u64 length = message.size();
  return {length, std::move(message)};
}

}  // namespace sim
