// The defects of the kernel model's facilities whose behaviour takes more
// than a line or two: the store's and the channels'. Each facility holds one
// of these and calls it from its marked hooks; with no defect switched on
// every hook leaves the call as it was.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "defects/defects.hpp"

namespace sim {

// Whether the rights gate lets a kind through that the caller lacks.
bool right_ignored(const Defects& defects, unsigned kind);

class StoreFaults {
 public:
  Defects defects;

  // Most bytes a read hands out under store_short_read, and that reach the
  // disk under store_write_prefix: one small block.
  static constexpr std::size_t kBlock = 16;

  // The bytes that reach the disk for a write of data over old (the file's
  // contents, when it exists). The whole of what the program wrote stays
  // readable until the store is opened again.
  std::string on_write(std::string_view name, std::string_view data, const std::optional<std::string>& old);
  // Replaces what a read found with what the faulty store hands out.
  void on_read(std::string_view name, std::string& contents) const;
  // A delete that would remove the file: false when it is left in place.
  bool on_delete(std::string_view name);
  // The names a listing shows.
  void on_list(std::set<std::string>& names) const;

 private:
  // Written whole in this run, kept on disk only in part.
  std::map<std::string, std::string, std::less<>> unflushed_;
};

class ChannelFaults {
 public:
  Defects defects;

  // The channel a message sent on `channel` is queued on.
  std::size_t route(std::size_t channel) const;
  // Whether this message is dropped after its send was accepted.
  bool drop(std::size_t channel);
  // How many copies of a message are queued.
  int copies() const { return defects.has(Defect::msg_duplicated) ? 2 : 1; }

 private:
  std::array<bool, 64> used_{};
};

}  // namespace sim
