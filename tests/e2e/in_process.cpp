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

#include "model/calls.hpp"
#include "model/kernel.hpp"
#include "platform/elf_image.hpp"
#include "runner/runner.hpp"

namespace e2e {

namespace {

using sim::u64;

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
  u64 value = 0;  // the answer to the call it is stopped in
};

// The call a coroutine stopped in, handed to the runner's stack, where
// the kernel model runs.
struct Request {
  u64 number = 0;
  sim::Args args{};
};

class InProcessRunner;
InProcessRunner* current_runner = nullptr;
void (*starting_entry)() = nullptr;

// The first frame of every coroutine.
[[noreturn]] void coroutine_start() {
  starting_entry();
  std::abort();  // programs end by exit, which never returns here
}

// A runner whose programs are coroutines of this process: the run loop and
// its book-keeping are the shared Runner's; a turn runs one coroutine
// until it yields, blocks or ends, or for kTurnCalls calls (so that time
// limits are looked at between turns).
class InProcessRunner : public sim::Runner {
 public:
  InProcessRunner(sim::Kernel& kernel, std::string bin_dir, sim::ProgramSettings child_settings)
      : Runner(kernel, std::move(bin_dir), child_settings) {
    current_runner = this;
  }
  ~InProcessRunner() override { current_runner = nullptr; }

  void set_platform(std::unique_ptr<sim::PlatformHooks> hooks) override {
    if (hooks) throw sim::RunnerError("programs run in process have no platform to carry out defects on");
    Runner::set_platform(nullptr);
  }

  // Called on the coroutine's stack by the gate: back to the runner until
  // the call is answered.
  u64 call(u64 number, u64 a0, u64 a1, u64 a2) {
    Coroutine& self = *running_;
    request_ = Request{number, {a0, a1, a2}};
    e2e_switch_stack(&self.stack_pointer, runner_stack_);
    return self.value;
  }

 private:
  static constexpr u64 kTurnCalls = 1024;

  void start_image(sim::Process& process, const std::string& path, const sim::ProgramSettings& settings) override {
    const std::string program = std::filesystem::path(path).filename().string();
    void (*entry)() = find_entry(program);
    if (!entry) throw sim::ImageError(program + " is not built for the host");
    auto routine = std::make_unique<Coroutine>();
    routine->pid = process.pid;
    routine->entry = entry;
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
    started(process, settings);
  }

  void serve_until(sim::SteadyTime, std::optional<sim::SteadyTime>) override {
    if (ready_.empty()) {
      // Every program waits in `wait` for another: only an end could
      // answer one, and nothing runs to end. Without a clock to wait for,
      // they would wait for ever.
      stop_all();
      return;
    }
    const u64 pid = ready_.front();
    ready_.pop_front();
    if (auto it = routines_.find(pid); it != routines_.end()) turn(*it->second);
  }

  void turn(Coroutine& routine) {
    const u64 pid = routine.pid;
    for (u64 n = 0; n < kTurnCalls; ++n) {
      running_ = &routine;
      starting_entry = routine.entry;
      e2e_switch_stack(&runner_stack_, routine.stack_pointer);
      running_ = nullptr;
      const Outcome outcome = answer_call(pid, request_.number, request_.args, memory_);
      switch (outcome.kind) {
        case Outcome::Kind::resume:
          routine.value = outcome.value;
          // A yield is the only place a coroutine lets the others run.
          if (request_.number != static_cast<u64>(sim::Call::yield_now)) continue;
          ready_.push_back(pid);
          return;
        case Outcome::Kind::park:
          routine.value = outcome.value;
          ready_.push_back(pid);
          return;
        case Outcome::Kind::wait: return;   // until resume_with
        case Outcome::Kind::ended: return;  // finished: routine is gone
      }
    }
    ready_.push_back(pid);
  }

  std::optional<u64> stack_used(u64) override { return std::nullopt; }

  void discard(u64 pid, bool) override {
    auto it = routines_.find(pid);
    if (it == routines_.end()) return;
    memory_.remove_stack(it->second->stack.get());
    routines_.erase(it);
    std::erase(ready_, pid);
  }

  void resume_with(u64 pid, u64 value) override {
    routines_.at(pid)->value = value;
    ready_.push_back(pid);
  }

  sim::Memory& memory(u64) override { return memory_; }

  // A coroutine runs until its next call: there is no timer to interrupt
  // it, so none is ever held either (set_platform refuses the hooks).
  bool interrupt(u64) override { return false; }
  void resume_held(u64) override { throw std::logic_error("a coroutine is never held"); }

  static void (*find_entry(const std::string& program))() {
    for (std::size_t i = 0; i < kHostProgramCount; ++i)
      if (program == kHostPrograms[i].name) return kHostPrograms[i].entry;
    return nullptr;
  }

  OwnMemory memory_;
  std::map<u64, std::unique_ptr<Coroutine>> routines_;
  std::deque<u64> ready_;
  void* runner_stack_ = nullptr;
  Coroutine* running_ = nullptr;
  Request request_;
};

}  // namespace

u64 in_process_call(u64 number, u64 a0, u64 a1, u64 a2) {
  return current_runner->call(number, a0, a1, a2);
}

std::vector<std::string> host_programs() {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kHostProgramCount; ++i) names.push_back(kHostPrograms[i].name);
  return names;
}

sim::RunnerFactory in_process_factory() {
  return {"in-process", [](sim::Kernel& kernel, std::string bin_dir, sim::ProgramSettings child_settings) {
            return std::unique_ptr<sim::Runner>(
                std::make_unique<InProcessRunner>(kernel, std::move(bin_dir), child_settings));
          }};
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
  sim::SystemOptions in_process = options;
  in_process.runner = in_process_factory();
  return sim::run_system(manifest, in_process);
}

}  // namespace e2e
