// Handing the kernel's defects to its facilities, and the store's mount
// under store_not_kept.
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
    DataFolder& folder = file_store->folder();
    for (const FolderEntry& entry : folder.list().entries) folder.remove(entry.name);
  }
}

}  // namespace sim
