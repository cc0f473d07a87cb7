#include "model/channels.hpp"

#include <utility>

namespace sim {

u64 Channels::check_send(u64 channel, u64 length) {
  if (channel >= kChannels || length > kMaxMessage) return ERR_INVALID;
  return 0;
}

u64 Channels::send(u64 channel, std::span<const std::uint8_t> message) {
  if (u64 refused = check_send(channel, message.size()); refused != 0) return refused;
  auto& queue = queues_[faults.next_channel ? (channel + 1) % kChannels : channel];  // fault: hook
  if (queue.size() >= kDepth) return ERR_TIMED_OUT;
  if (faults.first_lost && !std::exchange(used_[channel], true)) return message.size();  // fault: hook
  // fault: hook (a copy too many once the channel is busy: the wake-up path queues again)
  const u64 copies = faults.copies + (faults.doubled_when_queued && !queue.empty() ? 1 : 0);
  for (u64 copy = copies; copy > 0 && queue.size() < kDepth; --copy)  // fault: hook
    queue.emplace_back(message.begin(), message.end());
  return message.size();
}

Channels::Received Channels::recv(u64 channel, u64 capacity) {
  if (channel >= kChannels) return {ERR_INVALID, {}};
  auto& queue = queues_[channel];
  if (queue.empty()) return {ERR_TIMED_OUT, {}};
  std::vector<std::uint8_t> message;
  if (faults.newest_first) {  // fault: hook (the queue served as a stack)
    message = std::move(queue.back());
    queue.pop_back();
  } else {
    message = std::move(queue.front());
    queue.pop_front();
  }
  if (message.size() > capacity) return {ERR_INVALID, {}};
  const u64 length = message.size();
  return {length, std::move(message)};
}

}  // namespace sim
