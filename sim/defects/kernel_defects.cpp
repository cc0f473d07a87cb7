// Handing the kernel's defects to its facilities, and the store's mount
// under store_not_kept.
#include <filesystem>

#include "model/kernel.hpp"

namespace sim {

void Kernel::set_defects(const Defects& set) {
  defects = set;
  channels.faults.defects = set;
  network.defects = set;
  caps.defects = set;
  if (!file_store) return;
  file_store->faults.defects = set;
  // A store kept only in memory: what the last boot wrote is gone.
  if (set.has(Defect::store_not_kept)) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(file_store->data_dir(), ignored))
      std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace sim
