#include "qemu/runner.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "defects/platform_faults.hpp"
#include "model/text.hpp"
#include "platform/elf_image.hpp"
#include "platform/fault_report.hpp"
#include "qemu/cpu_faults.hpp"

namespace sim {

namespace {

using namespace qemu;

// The flags a program starts with: interrupts on, bit 1 always set.
constexpr std::uint64_t kInitialFlags = 0x202;

// The state a program starts with: the x87 control word after FNINIT,
// every SSE exception masked (as FXSAVE lays them out), null selectors.
ProgramState initial_state() {
  ProgramState state{};
  state.fxsave[0] = 0x7F;  // FCW 0x037F
  state.fxsave[1] = 0x03;
  state.fxsave[24] = 0x80;  // MXCSR 0x1F80
  state.fxsave[25] = 0x1F;
  return state;
}

std::uint32_t stub_defects(const Defects& defects) {
  std::uint32_t bits = 0;
  if (defects.has(Defect::hlt_stepped_over)) bits |= kStepOverHlt;
  if (defects.has(Defect::preempt_clobbers_register)) bits |= kClobberAtPreempt;
  if (defects.has(Defect::call_clobbers_callee_saved)) bits |= kClobberCalleeSaved;
  return bits;
}

}  // namespace

std::optional<std::string> find_qemu() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/qemu-system-x86_64";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

QemuRunner::QemuRunner(Kernel& kernel, std::string bin_dir, ProgramSettings child_settings, const std::string& qemu)
    : Runner(kernel, std::move(bin_dir), child_settings) {
  unpin_cpu();  // QEMU's threads and the runner may spread over the CPUs
  vm_ = take_vm(qemu, kRamBytes);
  machine_ = vm_.machine.get();
  // defect: the platform's, as settings of the stub and the page tables.
  machine_->set_defects(stub_defects(kernel_.defects));
  if (kernel_.defects.has(Defect::no_preemption)) slice_ticks_ = 0;
  page_zero_mapped_ = kernel_.defects.has(Defect::page_zero_mapped);
}

QemuRunner::~QemuRunner() {
  // The stub waits between turns, but may still have a program's table
  // loaded.
  for (auto& [pid, program] : programs_)
    if (program->space->root() == vm_.loaded_root) vm_.retired = std::move(program->space);
  programs_.clear();
  if (failure_.empty()) keep_vm(std::move(vm_));
}

void QemuRunner::start_image(Process& process, const std::string& path, const ProgramSettings& settings) {
  if (!failure_.empty()) throw RunnerError("the virtual machine is gone: " + failure_);
  ElfImage image = read_elf_image(path);
  SpaceSettings space{PlatformFaults::settings(kernel_.defects, settings), page_zero_mapped_};  // defect: hook
  auto program = std::make_unique<Program>();
  program->pid = process.pid;
  program->space = std::make_unique<AddressSpace>(machine_->ram(), *vm_.pool, machine_->kernel_pml4e(), image, space);
  program->regs.rip = program->space->entry();
  program->regs.rsp = program->space->stack_top() - 8;  // as if called: rsp + 8 is 16-byte aligned
  program->regs.rflags = kInitialFlags;
  program->run_flags = space.program.umip ? std::uint32_t{kUmip} : 0u;
  program->state = initial_state();
  started(process, settings);
  ready_.push_back(process.pid);
  programs_[process.pid] = std::move(program);
}

bool QemuRunner::running() const { return !programs_.empty(); }

bool QemuRunner::end_due(SteadyTime now) {
  const std::size_t before = programs_.size();
  expire(now);
  return programs_.size() != before;
}

// The stub waits for a command whenever this returns: ends and starts
// between the turns never meet a program in ring 3.
void QemuRunner::serve_until(SteadyTime, std::optional<SteadyTime> wake) {
  try {
    if (current_) {
      // Answered: it goes on with the rest of its slice.
      Program& program = *programs_.at(*current_);
      machine_->run(program.space->root(), program.run_flags, slice_ticks_);
    } else if (!ready_.empty()) {
      const u64 pid = ready_.front();
      ready_.pop_front();
      enter(*programs_.at(pid));
    } else {
      // Nothing to run: the machine idles until the wake, watched.
      if (auto event = machine_->wait(wake))
        throw RunnerError("the stub reported event " + std::to_string(event->kind) + " with no program running");
      return;
    }
    std::optional<StubEvent> event = machine_->wait(wake);
    if (!event) {
      // A deadline or the hook is due: the processor back at the next tick.
      machine_->want_control();
      event = machine_->wait(std::chrono::steady_clock::now() + Machine::kHangLimit);
      if (!event) throw MachineFailure("the stub kept the processor past a tick it was asked to give it back at");
    }
    if (state_saving_) {
      if (auto it = programs_.find(*state_saving_); it != programs_.end())
        it->second->state = machine_->page().state_out;
      state_saving_.reset();
    }
    handle(*programs_.at(*current_), *event);
  } catch (const MachineFailure& failure) {
    machine_failed(failure.what());
  }
}

// Puts the program on the processor with a fresh slice.
void QemuRunner::enter(Program& program) {
  if (!program.space->stale_code().empty()) {
    machine_->rewrite(program.space->stale_code());
    program.space->stale_code().clear();
  }
  current_ = program.pid;
  HandOff& page = machine_->page();
  page.regs = program.regs;
  std::uint32_t flags = program.run_flags | kNewSlice;
  if (state_owner_ != program.pid) {
    page.state_in = program.state;
    flags |= kSwapState;
    state_saving_ = state_owner_;
    state_owner_ = program.pid;
  }
  const std::uint64_t root = program.space->root();
  if (root != vm_.loaded_root) vm_.retired.reset();
  vm_.loaded_root = root;
  machine_->run(root, flags, slice_ticks_);
}

void QemuRunner::handle(Program& program, const StubEvent& event) {
  switch (event.kind) {
    case kCall: on_call(program); return;
    case kPreempted:
      // Taken back for the host's own work only, it goes on with its slice
      // (under no preemption, for ever).
      if (event.error_code == 0) return;
      off_processor(program);
      ready_.push_back(program.pid);
      return;
    case kFault: {
      const Registers regs = machine_->page().regs;
      End end = exception_end(event.vector, event.cr2);
      GuestMemory memory(machine_->ram(), program.space->root());
      report_fault(end, exception_report(event.vector, event.error_code, event.cr2, regs), memory, {}, {});
      if (!end.registers.empty()) end.registers += "\n" + exception_line(event.vector, event.error_code, event.cr2);
      finish(program, std::move(end));
      return;
    }
    case kStubFault:
      throw MachineFailure("the stub faulted (vector " + std::to_string(event.vector) + ", error " +
                           hex(event.error_code) + ", rip " + hex(event.fault_rip) + ", cr2 " + hex(event.cr2) + ")");
    default: throw RunnerError("the stub reported event " + std::to_string(event.kind) + " of a running program");
  }
}

void QemuRunner::on_call(Program& program) {
  Registers& regs = machine_->page().regs;
  GuestMemory memory(machine_->ram(), program.space->root());
  Outcome outcome = answer_call(program.pid, regs.rax, {regs.rdi, regs.rsi, regs.rdx}, memory);
  switch (outcome.kind) {
    case Outcome::Kind::resume: regs.rax = outcome.value; return;  // still current: the next turn resumes it
    case Outcome::Kind::park:
      regs.rax = outcome.value;
      off_processor(program);
      ready_.push_back(program.pid);
      return;
    case Outcome::Kind::wait:
      off_processor(program);
      program.waiting = true;  // wake_blocked answers it
      return;
    case Outcome::Kind::ended: finish(program, kernel_.find(program.pid)->end); return;
  }
}

void QemuRunner::off_processor(Program& program) {
  program.regs = machine_->page().regs;
  current_.reset();
}

void QemuRunner::finish(Program& program, End end) {
  const u64 pid = program.pid;
  std::optional<u64> stack;
  if (failure_.empty()) stack = program.space->stack_high_water();
  ended(pid, std::move(end), stack);
  if (current_ == pid) current_.reset();
  std::erase(ready_, pid);
  if (program.space->root() == vm_.loaded_root) vm_.retired = std::move(program.space);
  programs_.erase(pid);  // program is gone from here on
  wake_blocked();
}

// Every program ends with the machine; none starts again in this run.
void QemuRunner::machine_failed(const std::string& why) {
  failure_ = why;
  machine_->kill();
  current_.reset();
  while (!programs_.empty())
    finish(*programs_.begin()->second, End{End::Kind::killed, 0, "the virtual machine failed: " + why});
}

void QemuRunner::wake_blocked() {
  for (u64 pid : kernel_.blocked()) {
    auto it = programs_.find(pid);
    if (it == programs_.end() || !it->second->waiting) continue;
    GuestMemory memory(machine_->ram(), it->second->space->root());
    if (auto result = kernel_.retry(pid, memory)) {
      it->second->waiting = false;
      it->second->regs.rax = *result;
      ready_.push_back(pid);
    }
  }
}

void QemuRunner::expire(SteadyTime now) {
  for (u64 pid : due(now)) {
    auto it = programs_.find(pid);
    if (it == programs_.end()) continue;
    // Its registers in the page are lost with it: it never runs again.
    finish(*it->second, End{End::Kind::time_limit, 0, {}});
  }
}

void QemuRunner::stop_all() {
  while (!programs_.empty()) finish(*programs_.begin()->second, End{End::Kind::stopped, 0, {}});
}

}  // namespace sim
