// A machine with what the host keeps of its memory: the page pool and the
// space whose table root the stub may still have loaded. A runner takes
// one when it starts and gives it back when done; the next runner of the
// same process (never a process forked from it) then finds the machine started (a QEMU takes a good part of
// a second to reach the stub), with every program page given back. One
// machine runs one run's programs at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qemu/address_space.hpp"
#include "qemu/machine.hpp"

namespace sim::qemu {

struct Vm {
  std::unique_ptr<Machine> machine;
  std::unique_ptr<PagePool> pool;
  // An ended program's space whose root the stub may still have loaded:
  // kept until another is, so the stub never runs on a freed table.
  std::unique_ptr<AddressSpace> retired;
  std::uint64_t loaded_root = 0;  // the root the stub last loaded
};

// The machine given back last, when it still lives and runs the same QEMU
// with as much RAM; else a new one. Throws MachineFailure.
Vm take_vm(const std::string& qemu, std::uint64_t ram_bytes);

// Keeps the machine for the next take_vm (the one kept before ends).
void keep_vm(Vm vm);

// Ends the machine kept, if any: before the process forks workers, each of
// which starts its own (a machine kept by another process is never taken).
void end_kept_vm();

}  // namespace sim::qemu
