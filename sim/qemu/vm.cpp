#include "qemu/vm.hpp"

#include <unistd.h>

#include <mutex>
#include <optional>

namespace sim::qemu {

namespace {

struct Kept {
  std::string qemu;
  std::uint64_t ram_bytes = 0;
  pid_t owner = 0;  // the process that started the machine and talks to it
  Vm vm;
};

std::mutex g_lock;
std::optional<Kept> g_kept;

// A machine inherited through a fork is the parent's to use and to end:
// this process lets go of it without a word to QEMU (no destructor runs).
void let_go(Vm vm) { [[maybe_unused]] Vm* left = new Vm(std::move(vm)); }

}  // namespace

Vm take_vm(const std::string& qemu, std::uint64_t ram_bytes) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    std::optional<Kept> kept = std::move(g_kept);
    g_kept.reset();
    if (kept && kept->owner != getpid()) {
      let_go(std::move(kept->vm));
      kept.reset();
    }
    if (kept && kept->qemu == qemu && kept->ram_bytes == ram_bytes && kept->vm.machine->alive())
      return std::move(kept->vm);
  }
  Vm vm;
  vm.machine = std::make_unique<Machine>(qemu, ram_bytes);
  vm.pool = std::make_unique<PagePool>(vm.machine->ram(), kGuestPoolStart, ram_bytes);
  return vm;
}

void keep_vm(Vm vm) {
  if (!vm.machine || !vm.machine->alive()) return;
  Kept kept{vm.machine->qemu(), vm.machine->ram().size(), getpid(), std::move(vm)};
  std::lock_guard<std::mutex> hold(g_lock);
  g_kept = std::move(kept);
}

void end_kept_vm() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_kept && g_kept->owner != getpid()) let_go(std::move(g_kept->vm));
  g_kept.reset();
}

}  // namespace sim::qemu
