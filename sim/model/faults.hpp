// Every facility's fault settings in one value. The model knows faults only
// as these plain settings; the named defects that switch them on, and which
// settings each one means, live above the model (sim/defects).
// Default-constructed: the sound kernel.
#pragma once

#include "model/caps.hpp"
#include "model/channels.hpp"
#include "model/kernel.hpp"
#include "model/network.hpp"
#include "model/store.hpp"
#include "model/supervisor.hpp"

namespace sim {

struct ModelFaults {
  KernelFaults kernel;  // admission, the rights gate, process calls, the clock
  StoreFaults store;
  ChannelFaults channels;
  CapFaults caps;
  NetworkFaults network;
  SupervisorFaults supervisor;  // read by whoever builds the supervisor's policy
  bool operator==(const ModelFaults&) const = default;
};

}  // namespace sim
