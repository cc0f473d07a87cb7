// The qemu runner in a nutshell.
//
// One QEMU per runner (machine.hpp), its CPU emulated (TCG, `-cpu max`),
// with our ring-0 stub as its kernel; a runner leaves it to the next runner
// of the same process (vm.hpp). Every program is an address space in the
// guest's RAM (address_space.hpp): the host loads the image's segments and
// builds the page table itself. The programs take turns on the one CPU:
// the runner hands the stub a program (its table's root and registers) and
// waits for the stub's event: a call (answered through the kernel model,
// with the program's memory reached through its own page table), a CPU
// exception in ring 3 (the program's end, reported from the vector, error
// code and CR2), or the local-APIC timer taking the processor at the end
// of a slice. Nothing of the platform is imitated: prevention, page
// faults, hlt's fault and preemption are the CPU's own.
//
// The turns: a program that calls and is answered goes on with its slice;
// one preempted at the end of its slice, one whose answer the model marks
// idle, and one woken from a blocking call go to the back of the queue.
// When a deadline or the wake hook's time comes while a program runs, the
// runner asks the stub for the processor back at the next tick, and the
// program goes on with its slice afterwards. Between two turns the stub
// always waits for a command: no program is in ring 3 then.
//
// The platform's hooks (platform/hooks.hpp) act on the registers the stub
// hands over: at a call's return, at a fault, and at the timer's interrupt
// of the hooks, which a program takes when it is next to run, before it
// runs on (or is held there while another keeps the processor). The
// stub's slices go on meanwhile.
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
  // qemu: the path of qemu-system-x86_64. Starts the machine (or takes the
  // one an earlier runner left); throws RunnerError when it cannot.
  QemuRunner(Kernel& kernel, std::string bin_dir, ProgramSettings child_settings, const std::string& qemu);
  ~QemuRunner() override;

  // Guest RAM of every machine.
  static constexpr std::uint64_t kRamBytes = std::uint64_t{1} << 30;
  static_assert(kRamBytes <= qemu::kGuestRamMax);

 private:
  struct Program {
    u64 pid = 0;
    std::unique_ptr<qemu::AddressSpace> space;
    std::optional<qemu::GuestMemory> memory;  // through space's table
    qemu::UserRegisters regs{};  // while off the processor
    qemu::ProgramState state{};  // while not in the CPU
    std::uint32_t run_flags = 0;
    u64 call = 0;             // the number of the call it waits in
    bool interrupted = false;  // sent the timer's interrupt, taken when it is next to run
  };

  void start_image(Process& process, const std::string& path, const ProgramSettings& settings) override;
  void serve_until(SteadyTime now, std::optional<SteadyTime> wake) override;
  std::optional<u64> stack_used(u64 pid) override;
  void discard(u64 pid, bool already_gone) override;
  void resume_with(u64 pid, u64 value) override;
  Memory& memory(u64 pid) override;
  bool interrupt(u64 pid) override;
  void resume_held(u64 pid) override;

  qemu::UserRegisters& registers_of(Program& program);
  bool take_interrupt(Program& program);
  void enter(Program& program);
  void handle(Program& program, const qemu::StubEvent& event);
  void on_call(Program& program);
  void on_fault(Program& program, const qemu::StubEvent& event);
  void answer(Program& program, qemu::UserRegisters& regs, u64 value);
  void off_processor(Program& program);
  void machine_failed(const std::string& why);

  qemu::Vm vm_;
  qemu::Machine* machine_ = nullptr;  // vm_'s
  std::map<u64, std::unique_ptr<Program>> programs_;  // by kernel pid
  std::deque<u64> ready_;                             // their turns
  // On the processor between turns (answered, resumed at the next): its
  // registers are in the page.
  std::optional<u64> current_;
  std::optional<u64> state_owner_;   // whose ProgramState is in the CPU
  std::optional<u64> state_saving_;  // whose state the next event brings in state_out
  std::string failure_;              // the machine's, once it failed
};

// The path of qemu-system-x86_64 on PATH; nothing when it is missing.
std::optional<std::string> find_qemu();

}  // namespace sim
