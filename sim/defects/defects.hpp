// A set of named kernel defects switched on in the stand-in kernel. Each
// defect is a fault of a whole facility (the store, the network, the
// capabilities, the channels, the platform, the supervisor) and lives where
// that fault would live in a real kernel; the hooks that carry it out are
// marked "defect:" in the facility's code. The catalogue (catalogue.hpp)
// names and describes them.
#pragma once

#include <bitset>
#include <cstddef>

namespace sim {

enum class Defect : std::size_t {
  // store
  store_write_right_ignored,
  store_read_fence_open,
  store_not_kept,
  store_overwrite_appends,
  store_delete_noop,
  store_list_omits_first,
  store_short_read,
  store_write_prefix,
  // network
  net_right_ignored,
  net_echo_wrong_source,
  net_echo_bytes_changed,
  net_link_down,
  net_datagrams_lost,
  net_resolver_fails,
  // capabilities and processes
  sandbox_ordinary_rights,
  child_parent_rights,
  revoke_ignored,
  expiry_never_lapses,
  forged_handle_accepted,
  restrict_widens,
  wait_wrong_status,
  // messages
  msg_first_lost,
  msg_reply_wrong_channel,
  msg_duplicated,
  // platform
  no_guard_page,
  page_zero_mapped,
  umip_off,
  hlt_stepped_over,
  no_preemption,
  preempt_clobbers_register,
  clock_stopped,
  call_clobbers_callee_saved,
  // supervisor
  service_never_restarted,
  service_restarted_forever,
  count_,
};

class Defects {
 public:
  bool has(Defect defect) const { return bits_.test(static_cast<std::size_t>(defect)); }
  void add(Defect defect) { bits_.set(static_cast<std::size_t>(defect)); }
  bool empty() const { return bits_.none(); }
  bool operator==(const Defects&) const = default;

 private:
  std::bitset<static_cast<std::size_t>(Defect::count_)> bits_;
};

}  // namespace sim
