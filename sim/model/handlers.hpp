// The call handlers, one per call, grouped by family in <family>_calls.cpp.
#pragma once

#include "model/kernel.hpp"

namespace sim {

// process_calls.cpp
Answer call_exit(CallContext& c);
Answer call_yield_now(CallContext& c);
Answer call_getpid(CallContext& c);
Answer call_spawn(CallContext& c);
Answer call_wait(CallContext& c);
Answer call_uptime_ticks(CallContext& c);

// console_calls.cpp
Answer call_write(CallContext& c);

// store_calls.cpp
Answer call_fs_read(CallContext& c);
Answer call_fs_write(CallContext& c);
Answer call_fs_delete(CallContext& c);
Answer call_fs_list(CallContext& c);

// cap_calls.cpp
Answer call_spawn_caps(CallContext& c);
Answer call_cap_list(CallContext& c);
Answer call_cap_check(CallContext& c);
Answer call_cap_revoke(CallContext& c);
Answer call_cap_restrict(CallContext& c);

// device_calls.cpp
Answer call_gui_create(CallContext& c);
Answer call_devinfo(CallContext& c);

// net_calls.cpp
Answer call_net_info(CallContext& c);
Answer call_udp_bind(CallContext& c);
Answer call_udp_send(CallContext& c);
Answer call_udp_recv(CallContext& c);
Answer call_udp_close(CallContext& c);
Answer call_net_resolve(CallContext& c);

// msg_calls.cpp
Answer call_msg_send(CallContext& c);
Answer call_msg_recv(CallContext& c);

// A number no call has: ERR_NO_CALL.
Answer no_call(CallContext& c);

}  // namespace sim
