#include "model/channels.hpp"

namespace sim {

u64 Channels::check_send(u64 channel, u64 length) {
  if (channel >= kChannels || length > kMaxMessage) return ERR_INVALID;
  return 0;
}

u64 Channels::send(u64 channel, std::span<const std::uint8_t> message) {
  if (u64 refused = check_send(channel, message.size()); refused != 0) return refused;
  auto& queue = queues_[faults.route(channel)];  // defect: hook
  if (queue.size() >= kDepth) return ERR_TIMED_OUT;
  if (faults.drop(channel)) return message.size();  // defect: hook
  for (int copy = faults.copies(); copy > 0 && queue.size() < kDepth; --copy)  // defect: hook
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
