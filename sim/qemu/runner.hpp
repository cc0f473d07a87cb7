// The qemu runner in a nutshell.
//
// One QEMU per runner (machine.hpp), its CPU emulated (TCG, `-cpu max`),
// with our ring-0 stub as its kernel; a runner leaves it to the next runner
// of the same process (vm.hpp). Every program is an address space in
// the guest's RAM (address_space.hpp): the host loads the image's segments
// and builds the page table itself. The programs take turns on the one
// CPU: the runner hands the stub a program (its table's root and
// registers) and waits for the stub's event: a call (answered through the
// kernel model, with the program's memory reached through its own page
// table), a CPU exception in ring 3 (the program's end, reported from the
// vector, error code and CR2), or the local-APIC timer taking the
// processor at the end of a slice. Nothing of the platform is imitated:
// prevention, page faults, hlt's fault and preemption are the CPU's own.
//
// The turns: a program that calls and is answered goes on with its slice;
// one preempted at the end of its slice, one whose answer the model marks
// idle, and one woken from a blocking call go to the back of the queue.
// When a deadline or the wake hook's time comes while a program runs, the
// runner asks the stub for the processor back at the next tick, and the
// program goes on with its slice afterwards.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "qemu/address_space.hpp"
#include "qemu/machine.hpp"
#include "qemu/vm.hpp"
#include "runner/runner.hpp"

namespace sim {

class QemuRunner : public Runner {
 public:
  // qemu: the path of qemu-system-x86_64. Starts the machine; throws
  // RunnerError when it cannot.
  QemuRunner(Kernel& kernel, std::string bin_dir, ProgramSettings child_settings, const std::string& qemu);
  ~QemuRunner() override;

  void stop_all() override;

  // Guest RAM of every machine.
  static constexpr std::uint64_t kRamBytes = std::uint64_t{1} << 30;
  static_assert(kRamBytes <= qemu::kGuestRamMax);

 private:
  void start_image(Process& process, const std::string& path, const ProgramSettings& settings) override;
  bool running() const override;
  bool end_due(SteadyTime now) override;
  void serve_until(SteadyTime now, std::optional<SteadyTime> wake) override;

  struct Program {
    u64 pid = 0;
    std::unique_ptr<qemu::AddressSpace> space;
    qemu::Registers regs{};  // while off the processor
    qemu::ProgramState state{};  // while not in the CPU
    std::uint32_t run_flags = 0;
    bool waiting = false;    // blocked in a call
  };

  void enter(Program& program);
  void handle(Program& program, const qemu::StubEvent& event);
  void on_call(Program& program);
  void off_processor(Program& program);
  void finish(Program& program, End end);
  void machine_failed(const std::string& why);
  void wake_blocked();
  void expire(SteadyTime now);

  qemu::Vm vm_;
  qemu::Machine* machine_ = nullptr;  // vm_'s
  std::map<u64, std::unique_ptr<Program>> programs_;  // by kernel pid
  std::deque<u64> ready_;                             // their turns
  // On the processor between turns (answered, resumed at the next): its
  // registers are in the page.
  std::optional<u64> current_;
  std::optional<u64> state_owner_;   // whose ProgramState is in the CPU
  std::optional<u64> state_saving_;  // whose state the next event brings in state_out
  std::uint32_t slice_ticks_ = qemu::kSliceTicks;
  bool page_zero_mapped_ = false;
  std::string failure_;  // the machine's, once it failed
};

// The path of qemu-system-x86_64 on PATH; nothing when it is missing.
std::optional<std::string> find_qemu();

}  // namespace sim
