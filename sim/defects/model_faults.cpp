#include "defects/model_faults.hpp"

#include <algorithm>

namespace sim {

bool right_ignored(const Defects& defects, unsigned kind) {
  constexpr unsigned kFileWrite = 1, kNetwork = 3;
  return (kind == kFileWrite && defects.has(Defect::store_write_right_ignored)) ||
         (kind == kNetwork && defects.has(Defect::net_right_ignored));
}

std::string StoreFaults::on_write(std::string_view name, std::string_view data,
                                  const std::optional<std::string>& old) {
  std::string whole(data);
  if (defects.has(Defect::store_overwrite_appends) && old) whole = *old + whole;
  if (!defects.has(Defect::store_write_prefix)) return whole;
  std::string kept = whole.substr(0, std::min(whole.size(), kBlock));
  unflushed_[std::string(name)] = std::move(whole);
  return kept;
}

void StoreFaults::on_read(std::string_view name, std::string& contents) const {
  if (auto it = unflushed_.find(name); it != unflushed_.end()) contents = it->second;
  if (defects.has(Defect::store_short_read) && contents.size() > kBlock) contents.resize(kBlock);
}

bool StoreFaults::on_delete(std::string_view name) {
  if (defects.has(Defect::store_delete_noop)) return false;
  if (auto it = unflushed_.find(name); it != unflushed_.end()) unflushed_.erase(it);
  return true;
}

void StoreFaults::on_list(std::set<std::string>& names) const {
  if (defects.has(Defect::store_list_omits_first) && !names.empty()) names.erase(names.begin());
}

std::size_t ChannelFaults::route(std::size_t channel) const {
  if (defects.has(Defect::msg_reply_wrong_channel) && channel % 2 == 1) return channel - 1;
  return channel;
}

bool ChannelFaults::drop(std::size_t channel) {
  if (!defects.has(Defect::msg_first_lost) || channel >= used_.size()) return false;
  bool first = !used_[channel];
  used_[channel] = true;
  return first;
}

}  // namespace sim
