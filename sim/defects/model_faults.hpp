// The kernel model's fault settings that a set of named defects switches
// on, as each defect's entry in defects.def says. A defect of the platform
// switches none (platform_faults.hpp).
#pragma once

#include "defects/defects.hpp"
#include "model/faults.hpp"

namespace sim {

ModelFaults model_faults(const Defects& defects);

}  // namespace sim
