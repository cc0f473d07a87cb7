#include "in_process.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "host/host_data_folder.hpp"
#include "host/loopback_echo.hpp"
#include "model/calls.hpp"
#include "model/kernel.hpp"

namespace e2e {

namespace {

using sim::u64;
using Clock = std::chrono::steady_clock;

// This process's own memory, reached as another process's would be: a bad
// address fails the copy instead of faulting. A range inside one of the
// coroutines' stacks, where the programs keep their buffers, is copied
// directly; any other is copied by the host kernel, which checks it.
class OwnMemory : public sim::Memory {
 public:
  void add_stack(const char* low, std::size_t size) {
    stacks_.emplace_back(reinterpret_cast<u64>(low), reinterpret_cast<u64>(low) + size);
  }
  void remove_stack(const char* low) {
    std::erase_if(stacks_, [&](const auto& stack) { return stack.first == reinterpret_cast<u64>(low); });
  }
  bool read(u64 address, std::span<std::uint8_t> out) override {
    if (out.empty()) return true;
    if (on_a_stack(address, out.size())) {
      std::memcpy(out.data(), reinterpret_cast<const void*>(address), out.size());
      return true;
    }
    iovec local{out.data(), out.size()};
    iovec remote{reinterpret_cast<void*>(address), out.size()};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(out.size());
  }
  bool write(u64 address, std::span<const std::uint8_t> bytes) override {
    if (bytes.empty()) return true;
    if (on_a_stack(address, bytes.size())) {
      std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
      return true;
    }
    iovec local{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    iovec remote{reinterpret_cast<void*>(address), bytes.size()};
    return ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(bytes.size());
  }

 private:
  bool on_a_stack(u64 address, std::size_t size) const {
    for (const auto& [low, high] : stacks_)
      if (address >= low && address <= high && size <= high - address) return true;
    return false;
  }

  std::vector<std::pair<u64, u64>> stacks_;  // [low, high) of each coroutine's stack
};

constexpr std::size_t kStackBytes = 256 * 1024;

// Saves the callee-saved registers on the current stack, stores its stack
// pointer at *save, and continues on the stack `load` left by an earlier
// switch (or laid out by a new coroutine). Unlike swapcontext it makes no
// system call (the signal mask stays as it is), which is what a switch per
// call needs.
extern "C" void e2e_switch_stack(void** save, void* load);
asm(R"(
  .text
  .globl e2e_switch_stack
  .type e2e_switch_stack, @function
e2e_switch_stack:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size e2e_switch_stack, .-e2e_switch_stack
)");

struct Coroutine {
  u64 pid = 0;
  void (*entry)() = nullptr;
  void* stack_pointer = nullptr;  // where it stopped
  std::unique_ptr<char[]> stack;
  Clock::time_point deadline;
  bool blocked = false;
  u64 value = 0;  // the answer to the call it is stopped in
};

// The call a coroutine stopped in, handed to the scheduler's stack, where
// the kernel model runs.
struct Request {
  u64 number = 0;
  sim::Args args{};
};

class Scheduler;
Scheduler* current_scheduler = nullptr;
void (*starting_entry)() = nullptr;

// The first frame of every coroutine.
[[noreturn]] void coroutine_start() {
  starting_entry();
  std::abort();  // programs end by exit, which never returns here
}

class Scheduler : public sim::Launcher {
 public:
  explicit Scheduler(sim::Kernel& kernel) : kernel_(kernel) {}

  bool launch(sim::Process& process, const std::string& program) override {
    return start(process, program, default_deadline_);
  }

  bool start(sim::Process& process, const std::string& program, Clock::time_point deadline) {
    void (*entry)() = find_entry(program);
    if (!entry) return false;
    auto routine = std::make_unique<Coroutine>();
    routine->pid = process.pid;
    routine->entry = entry;
    routine->deadline = deadline;
    routine->stack = std::make_unique<char[]>(kStackBytes);
    memory_.add_stack(routine->stack.get(), kStackBytes);
    // The stack as e2e_switch_stack leaves it: six saved registers (zero),
    // then coroutine_start as the return address, entered as if called.
    auto top = reinterpret_cast<std::uintptr_t>(routine->stack.get() + kStackBytes) & ~std::uintptr_t{15};
    void** frame = reinterpret_cast<void**>(top) - 8;
    for (int i = 0; i < 6; ++i) frame[i] = nullptr;
    frame[6] = reinterpret_cast<void*>(&coroutine_start);
    frame[7] = nullptr;
    routine->stack_pointer = frame;
    ready_.push_back(process.pid);
    routines_[process.pid] = std::move(routine);
    return true;
  }

  void set_default_deadline(Clock::time_point deadline) { default_deadline_ = deadline; }

  // Runs every coroutine until each has ended (or none can go on).
  void run() {
    current_scheduler = this;
    while (!routines_.empty()) {
      wake_blocked();
      if (ready_.empty()) {
        if (!routines_.empty()) end_all_blocked();
        break;
      }
      const u64 pid = ready_.front();
      ready_.pop_front();
      if (routines_.count(pid)) turn(*routines_[pid]);
    }
    current_scheduler = nullptr;
  }

  // Called on the coroutine's stack by the gate: back to the scheduler
  // until the call is answered.
  u64 call(u64 number, u64 a0, u64 a1, u64 a2) {
    Coroutine& self = *running_;
    request_ = Request{number, {a0, a1, a2}};
    e2e_switch_stack(&self.stack_pointer, scheduler_stack_);
    return self.value;
  }

 private:
  static void (*find_entry(const std::string& program))() {
    for (std::size_t i = 0; i < kHostProgramCount; ++i)
      if (program == kHostPrograms[i].name) return kHostPrograms[i].entry;
    return nullptr;
  }

  // Runs the coroutine from where it stopped until it yields, blocks or
  // ends; every other call is answered on the spot.
  void turn(Coroutine& routine) {
    for (u64 n = 0;; ++n) {
      if (n % 1024 == 0 && Clock::now() >= routine.deadline) {
        finish(routine, sim::End{sim::End::Kind::time_limit, 0, {}});
        return;
      }
      running_ = &routine;
      starting_entry = routine.entry;
      e2e_switch_stack(&scheduler_stack_, routine.stack_pointer);
      running_ = nullptr;
      const sim::Answer answer = kernel_.call(routine.pid, request_.number, request_.args, memory_);
      switch (answer.kind) {
        case sim::Answer::Kind::result:
          routine.value = answer.value;
          if (request_.number == static_cast<u64>(sim::Call::yield_now)) {
            ready_.push_back(routine.pid);
            return;
          }
          break;
        case sim::Answer::Kind::block: routine.blocked = true; return;
        case sim::Answer::Kind::ended: finish(routine, kernel_.find(routine.pid)->end); return;
      }
    }
  }

  void wake_blocked() {
    for (u64 pid : kernel_.blocked()) {
      auto it = routines_.find(pid);
      if (it == routines_.end() || !it->second->blocked) continue;
      if (auto result = kernel_.retry(pid, memory_)) {
        it->second->blocked = false;
        it->second->value = *result;
        ready_.push_back(pid);
      }
    }
  }

  // Nothing can run and nothing blocked can be answered: without a clock
  // to wait for, they would wait for ever.
  void end_all_blocked() {
    while (!routines_.empty()) finish(*routines_.begin()->second, sim::End{sim::End::Kind::stopped, 0, {}});
  }

  void finish(Coroutine& routine, sim::End end) {
    const u64 pid = routine.pid;
    kernel_.end(pid, std::move(end));
    memory_.remove_stack(routine.stack.get());
    routines_.erase(pid);
    std::erase(ready_, pid);
  }

  sim::Kernel& kernel_;
  OwnMemory memory_;
  std::map<u64, std::unique_ptr<Coroutine>> routines_;
  std::deque<u64> ready_;
  void* scheduler_stack_ = nullptr;
  Coroutine* running_ = nullptr;
  Request request_;
  Clock::time_point default_deadline_ = Clock::now() + std::chrono::seconds(120);
};

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

u64 in_process_call(u64 number, u64 a0, u64 a1, u64 a2) {
  return current_scheduler->call(number, a0, a1, a2);
}

std::vector<std::string> host_programs() {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kHostProgramCount; ++i) names.push_back(kHostPrograms[i].name);
  return names;
}

sim::SystemRun run_in_process(const sim::Manifest& manifest, const sim::SystemOptions& options) {
  const std::vector<std::string> built = host_programs();
  for (const sim::ProgramEntry& entry : manifest.programs) {
    if (std::find(built.begin(), built.end(), entry.program) == built.end())
      throw std::invalid_argument(entry.program + " is not built for the host");
    if (entry.service) throw std::invalid_argument(entry.program + ": services are not run in process");
    if (entry.expect && entry.expect->end && entry.expect->end->kind == sim::End::Kind::stopped)
      throw std::invalid_argument(entry.program + ": a program expected to keep running is not run in process");
  }
  sim::HostClock clock(options.ticks_per_second);
  sim::Kernel kernel(clock);
  kernel.scenario = options.scenario;
  kernel.set_observer(options.observer);
  kernel.file_store.emplace(std::make_shared<sim::host::HostDataFolder>(options.data_dir), sim::images_in(options.bin_dir),
                            options.store_limits);
  std::shared_ptr<sim::EchoForwarder> forwarder;
  if (options.network.real_sockets)
    forwarder = std::make_shared<sim::host::LoopbackEchoForwarder>(options.network.loopback_echo_port);
  kernel.network.configure(options.network, forwarder);
  Scheduler scheduler(kernel);
  scheduler.set_default_deadline(after(options.child_settings.time_limit_seconds));
  kernel.set_launcher(&scheduler);

  std::vector<u64> pids;
  for (const sim::ProgramEntry& entry : manifest.programs) {
    sim::Process& process = kernel.admit(entry.program, sim::Rights::of(entry.profile));
    pids.push_back(process.pid);
    scheduler.start(process, entry.program, after(entry.settings.time_limit_seconds));
  }
  scheduler.run();

  sim::SystemRun run;
  std::map<u64, bool> listed;
  for (std::size_t i = 0; i < manifest.programs.size(); ++i) {
    sim::ProgramOutcome outcome;
    outcome.entry = &manifest.programs[i];
    outcome.process = *kernel.find(pids[i]);
    if (outcome.entry->expect) outcome.verdict = sim::judge(*outcome.entry->expect, outcome.process);
    listed[pids[i]] = true;
    run.programs.push_back(std::move(outcome));
  }
  for (const auto& [pid, process] : kernel.processes()) {
    if (listed.count(pid)) continue;
    sim::ProgramOutcome outcome;
    outcome.process = process;
    run.programs.push_back(std::move(outcome));
  }
  run.console = kernel.console.lines();
  return run;
}

}  // namespace e2e
