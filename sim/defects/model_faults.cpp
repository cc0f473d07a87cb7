/*
 * Builds the kernel model's fault settings by expanding defects.def, so that each defect the set
 * holds runs its carried_out statements, of which only the MODEL(...) parts become code.
 */
#include "defects/model_faults.hpp"

#include "model/kinds.hpp"

namespace sim {

ModelFaults model_faults(const Defects& defects) {
  ModelFaults f;
#define MODEL(...) __VA_ARGS__;
#define PLATFORM(...)
#define DEFECT(id, name, facility, backends, description, carried_out, ...) \
  if (defects.has(Defect::id)) {                                             \
    carried_out                                                              \
  }
#include "defects/defects.def"
#undef DEFECT
#undef PLATFORM
#undef MODEL
  return f;
}

}  // namespace sim
