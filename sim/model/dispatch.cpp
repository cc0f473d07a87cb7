// The dispatch table: one line per call number of calls.def.
#include <array>

#include "model/handlers.hpp"

namespace sim {

namespace {

struct Route {
  Call call;
  Handler handler;
};

constexpr Route kRoutes[] = {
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
constexpr std::size_t kAssigned = 0
#define CALL(number, name, a0, a1, a2) +1
#include "calls.def"
#undef CALL
    ;
static_assert(std::size(kRoutes) == kAssigned, "a call of calls.def has no route");

constexpr std::size_t kTableSize = 64;

constexpr std::array<Handler, kTableSize> build_table() {
  std::array<Handler, kTableSize> table{};
  for (Handler& handler : table) handler = no_call;
  for (const Route& route : kRoutes) table[static_cast<u64>(route.call)] = route.handler;
  return table;
}

constexpr std::array<Handler, kTableSize> kTable = build_table();

}  // namespace

Handler handler_for(u64 number) { return number < kTableSize ? kTable[number] : no_call; }

Answer unwired(CallContext&) { return Answer::of(ERR_UNSUPPORTED); }
Answer no_call(CallContext&) { return Answer::of(ERR_NO_CALL); }

}  // namespace sim
