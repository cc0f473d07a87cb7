#include "qemu/runner.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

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

// The registers as the platform's hooks and fault reports take them, and
// back.
Registers hook_registers(const UserRegisters& r) {
  return {r.rax, r.rbx, r.rcx, r.rdx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8,
          r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip, r.rflags};
}

void set_user_registers(UserRegisters& r, const Registers& h) {
  r = UserRegisters{h.rax, h.rbx, h.rcx, h.rdx, h.rsi, h.rdi, h.rbp, h.rsp, h.r8,
                    h.r9,  h.r10, h.r11, h.r12, h.r13, h.r14, h.r15, h.rip, h.rflags};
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
  auto program = std::make_unique<Program>();
  program->pid = process.pid;
  program->space = std::make_unique<AddressSpace>(machine_->ram(), *vm_.pool, machine_->kernel_pml4e(), image, settings);
  program->memory.emplace(machine_->ram(), program->space->root());
  program->regs.rip = program->space->entry();
  program->regs.rsp = program->space->stack_top() - 8;  // as if called: rsp + 8 is 16-byte aligned
  program->regs.rflags = kInitialFlags;
  program->run_flags = settings.umip ? std::uint32_t{kUmip} : 0u;
  program->state = initial_state();
  programs_[process.pid] = std::move(program);
  ready_.push_back(process.pid);
  started(process, settings);
}

void QemuRunner::serve_until(SteadyTime, std::optional<SteadyTime> wake) {
  try {
    Program* program = nullptr;
    if (current_) {
      program = programs_.at(*current_).get();
    } else if (!ready_.empty()) {
      program = programs_.at(ready_.front()).get();
      ready_.pop_front();
    } else {
      // Nothing to run: the machine idles until the wake, watched.
      if (auto event = machine_->wait(wake))
        throw RunnerError("the stub reported event " + std::to_string(event->kind) + " with no program running");
      return;
    }
    if (program->interrupted && !take_interrupt(*program)) return;
    if (current_ == program->pid)
      machine_->run(program->space->root(), program->run_flags, kSliceTicks);  // answered: on with its slice
    else
      enter(*program);
    std::optional<StubEvent> event = machine_->wait(wake);
    if (!event) {
      // A deadline, the hook or the timer is due: the processor back at
      // the next tick.
      machine_->want_control();
      event = machine_->wait(std::chrono::steady_clock::now() + Machine::kHangLimit);
      if (!event) throw MachineFailure("the stub kept the processor past a tick it was asked to give it back at");
    }
    if (state_saving_) {
      if (auto it = programs_.find(*state_saving_); it != programs_.end())
        it->second->state = machine_->page().state_out;
      state_saving_.reset();
    }
    handle(*program, *event);
  } catch (const MachineFailure& failure) {
    machine_failed(failure.what());
  }
}

qemu::UserRegisters& QemuRunner::registers_of(Program& program) {
  return current_ == program.pid ? machine_->page().regs : program.regs;
}

// The timer's interrupt, taken before the program runs on: whether it runs
// on (held, it waits off the queue for resume_held).
bool QemuRunner::take_interrupt(Program& program) {
  program.interrupted = false;
  if (!interrupt_seen(program.pid)) return true;
  UserRegisters& regs = registers_of(program);
  Registers changed = hook_registers(regs);
  const bool resume = interrupted(program.pid, changed);
  set_user_registers(regs, changed);
  if (!resume && current_ == program.pid) off_processor(program);
  return resume;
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
  machine_->run(root, flags, kSliceTicks);
}

void QemuRunner::handle(Program& program, const StubEvent& event) {
  switch (event.kind) {
    case kCall: on_call(program); return;
    case kPreempted:
      // Taken back for the host's own work only, it goes on with its slice.
      if (event.error_code == 0) return;
      off_processor(program);
      ready_.push_back(program.pid);
      return;
    case kFault: on_fault(program, event); return;
    case kStubFault:
      throw MachineFailure("the stub faulted (vector " + std::to_string(event.vector) + ", error " +
                           hex(event.error_code) + ", rip " + hex(event.fault_rip) + ", cr2 " + hex(event.cr2) + ")");
    default: throw RunnerError("the stub reported event " + std::to_string(event.kind) + " of a running program");
  }
}

void QemuRunner::on_call(Program& program) {
  UserRegisters& regs = machine_->page().regs;
  program.call = regs.rax;
  Outcome outcome = answer_call(program.pid, regs.rax, {regs.rdi, regs.rsi, regs.rdx}, *program.memory);
  switch (outcome.kind) {
    case Outcome::Kind::resume: answer(program, regs, outcome.value); return;  // current: the next turn resumes it
    case Outcome::Kind::park:
      answer(program, regs, outcome.value);
      off_processor(program);
      ready_.push_back(program.pid);
      return;
    case Outcome::Kind::wait: off_processor(program); return;  // resume_with answers it
    case Outcome::Kind::ended: return;                          // finished: program is gone
  }
}

void QemuRunner::on_fault(Program& program, const StubEvent& event) {
  UserRegisters& regs = machine_->page().regs;
  End end = exception_end(event.vector, event.cr2);
  if (hooked()) {
    Registers changed = hook_registers(regs);
    if (take_fault(program.pid, end, changed, *program.memory)) {
      set_user_registers(regs, changed);  // current: it goes on from there
      return;
    }
  }
  report_fault(end, exception_report(event.vector, event.error_code, event.cr2, hook_registers(regs)),
               *program.memory, {}, {});
  if (!end.registers.empty()) end.registers += "\n" + exception_line(event.vector, event.error_code, event.cr2);
  finish(program.pid, std::move(end));
}

// The call's result through the platform's return, when it has one.
void QemuRunner::answer(Program& program, UserRegisters& regs, u64 value) {
  if (!hooks_at_return()) {
    regs.rax = value;
    return;
  }
  Registers changed = hook_registers(regs);
  changed.rax = value;
  returning(program.pid, program.call, changed);
  set_user_registers(regs, changed);
}

void QemuRunner::off_processor(Program& program) {
  program.regs = machine_->page().regs;
  current_.reset();
}

// Every program ends with the machine; none starts again in this run.
void QemuRunner::machine_failed(const std::string& why) {
  failure_ = why;
  machine_->kill();
  current_.reset();
  while (!programs_.empty())
    finish(programs_.begin()->first, End{End::Kind::killed, 0, "the virtual machine failed: " + why});
}

std::optional<u64> QemuRunner::stack_used(u64 pid) {
  if (!failure_.empty()) return std::nullopt;
  return programs_.at(pid)->space->stack_high_water();
}

void QemuRunner::discard(u64 pid, bool) {
  auto it = programs_.find(pid);
  if (it == programs_.end()) return;
  if (current_ == pid) current_.reset();
  std::erase(ready_, pid);
  if (it->second->space->root() == vm_.loaded_root) vm_.retired = std::move(it->second->space);
  programs_.erase(it);
}

void QemuRunner::resume_with(u64 pid, u64 value) {
  Program& program = *programs_.at(pid);
  answer(program, program.regs, value);
  ready_.push_back(pid);
}

Memory& QemuRunner::memory(u64 pid) { return *programs_.at(pid)->memory; }

// Every program takes it when it is next to run (the one on the processor
// at its next turn); more than one before then are one.
bool QemuRunner::interrupt(u64 pid) {
  auto it = programs_.find(pid);
  if (it == programs_.end()) return false;
  it->second->interrupted = true;
  return true;
}

void QemuRunner::resume_held(u64 pid) { ready_.push_back(pid); }

}  // namespace sim
