// The dispatch table: one line per call number of calls.def, joined with
// the kind each call needs from the same list.
#include <array>

#include "model/handlers.hpp"

namespace sim {

namespace {

struct Handled {
  Call call;
  Handler handler;
};

constexpr Handled kRoutes[] = {
    {Call::write, call_write},
    {Call::exit, call_exit},
    {Call::yield_now, call_yield_now},
    {Call::getpid, call_getpid},
    {Call::spawn, call_spawn},
    {Call::wait, call_wait},
    {Call::uptime_ticks, call_uptime_ticks},
    // Messages.
    {Call::msg_send, call_msg_send},
    {Call::msg_recv, call_msg_recv},
    // Device and window.
    {Call::gui_create, call_gui_create},
    {Call::devinfo, call_devinfo},
    // File store.
    {Call::fs_read, call_fs_read},
    {Call::fs_write, call_fs_write},
    {Call::fs_delete, call_fs_delete},
    {Call::fs_list, call_fs_list},
    // Capabilities.
    {Call::spawn_caps, call_spawn_caps},
    {Call::cap_list, call_cap_list},
    {Call::cap_check, call_cap_check},
    {Call::cap_revoke, call_cap_revoke},
    {Call::cap_restrict, call_cap_restrict},
    // Network.
    {Call::net_info, call_net_info},
    {Call::udp_bind, call_udp_bind},
    {Call::udp_send, call_udp_send},
    {Call::udp_recv, call_udp_recv},
    {Call::udp_close, call_udp_close},
    {Call::net_resolve, call_net_resolve},
};

// Every assigned number has its line above.
constexpr std::size_t kAssigned = std::size(kCallTable);
static_assert(std::size(kRoutes) == kAssigned, "a call of calls.def has no route");

constexpr std::size_t kTableSize = 64;

// Each number's handler with the kind its line of calls.def needs.
constexpr std::array<Route, kTableSize> build_table() {
  std::array<Route, kTableSize> table{};
  for (Route& route : table) route = {no_call, std::nullopt};
  for (const Handled& handled : kRoutes) table[static_cast<u64>(handled.call)].handler = handled.handler;
  for (const CallInfo& info : kCallTable) table[info.number].needs = info.needs;
  return table;
}

constexpr std::array<Route, kTableSize> kTable = build_table();

}  // namespace

Route route_for(u64 number) { return number < kTableSize ? kTable[number] : Route{no_call, std::nullopt}; }

Handler handler_for(u64 number) { return route_for(number).handler; }

Answer no_call(CallContext&) { return Answer::of(ERR_NO_CALL); }

}  // namespace sim
