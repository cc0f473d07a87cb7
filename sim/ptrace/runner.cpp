#include "ptrace/runner.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/elf_image.hpp"
#include "platform/fault_report.hpp"
#include "platform/faults.hpp"
#include "runner/templates.hpp"

namespace sim {

namespace {

Registers registers_of(const user_regs_struct& r) {
  return {r.rax, r.rbx, r.rcx, r.rdx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8,  r.r9,
          r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip, r.eflags};
}

void set_registers(pid_t host, user_regs_struct regs, const Registers& r) {
  regs.rax = r.rax, regs.rbx = r.rbx, regs.rcx = r.rcx, regs.rdx = r.rdx;
  regs.rsi = r.rsi, regs.rdi = r.rdi, regs.rbp = r.rbp, regs.rsp = r.rsp;
  regs.r8 = r.r8, regs.r9 = r.r9, regs.r10 = r.r10, regs.r11 = r.r11;
  regs.r12 = r.r12, regs.r13 = r.r13, regs.r14 = r.r14, regs.r15 = r.r15;
  regs.rip = r.rip, regs.eflags = r.rflags;
  set_regs(host, regs);
}

}  // namespace

PtraceRunner::PtraceRunner(Kernel& kernel, std::string bin_dir, ProgramSettings child_settings)
    : Runner(kernel, std::move(bin_dir), child_settings) {
  pin_to_one_cpu();
}

PtraceRunner::~PtraceRunner() {
  for (auto& [pid, tracee] : tracees_) kill_and_reap(tracee->host);
  cancel_watchdog();
}

void PtraceRunner::start_image(Process& process, const std::string& path, const ProgramSettings& settings) {
  // A copy of the image's template (runner/templates.hpp), made here on
  // its first start.
  PreparedProcess prepared = start_prepared(path, settings, "ptrace", [&] {
    ElfImage image = read_elf_image(path);
    pid_t host = start_traced(path, {}, settings.address_space_bytes);
    try {
      return PreparedProcess{host, prepare_platform(host, image, settings)};
    } catch (...) {
      kill_and_reap(host);
      throw;
    }
  });
  const pid_t host = prepared.host;
  auto tracee = std::make_unique<Tracee>(host, process.pid);
  tracee->platform = std::move(prepared.platform);
  by_host_[host] = tracee.get();
  tracees_[process.pid] = std::move(tracee);
  started(process, settings);
  resume_sysemu(host);
}

PtraceRunner::Tracee& PtraceRunner::tracee(u64 pid) { return *tracees_.at(pid); }

void PtraceRunner::serve_until(SteadyTime, std::optional<SteadyTime> wake) {
  std::vector<u64> parked;
  parked.swap(parked_);
  stops_.clear();
  // Alone, a program has nobody to take turns with: one wait per call.
  const bool others = tracees_.size() > 1 || !parked.empty();
  if (others)
    for (std::size_t n = tracees_.size() + 1; n > 0 && take_stop(WNOHANG); --n) {
    }
  if (stops_.empty() && parked.empty()) {
    if (wake) arm_watchdog(*wake);
    if (!take_stop(0)) return;
    if (tracees_.size() > 1)
      for (std::size_t n = tracees_.size(); n > 0 && take_stop(WNOHANG); --n) {
      }
  }
  // Each stop once, oldest first; a program ended meanwhile is skipped.
  for (const Stop& stop : stops_)
    if (auto it = tracees_.find(stop.pid); it != tracees_.end()) on_stop(*it->second, stop.status);
  for (u64 pid : parked)
    if (auto it = tracees_.find(pid); it != tracees_.end()) resume_sysemu(it->second->host);
}

void PtraceRunner::after_run() {
  cancel_watchdog();  // parked pollers stay parked: the next run() resumes them
}

// Takes one stop into stops_ (or the watchdog's end); false when none was
// waiting (WNOHANG), the wait was interrupted or it reaped an inherited child.
bool PtraceRunner::take_stop(int flags) {
  int status = 0;
  pid_t host = waitpid(-1, &status, __WALL | flags);
  if (host < 0) {
    if (errno == EINTR) return false;
    throw RunnerError(std::string("waitpid: ") + std::strerror(errno));
  }
  if (host == 0) return false;
  if (host == watchdog_) {
    watchdog_ = 0;
    return true;
  }
  auto it = by_host_.find(host);
  // A child velmora-sim inherited ends here too: the writer of <(cmd) or
  // the reader of >(cmd), which the shell forks before it execs
  // velmora-sim. Reaped, it is none of the runner's business.
  if (it == by_host_.end() && (WIFEXITED(status) || WIFSIGNALED(status))) return false;
  if (it == by_host_.end())
    throw RunnerError("stop of a process the runner does not know (host pid " + std::to_string(host) +
                      ", status " + std::to_string(status) + ")");
  stops_.push_back(Stop{it->second->pid, status});
  return true;
}

void PtraceRunner::on_stop(Tracee& tracee, int status) {
  if (WIFEXITED(status) || WIFSIGNALED(status)) {
    // The runner collects every process it ends itself, so this one was
    // ended from outside (an external SIGKILL, say).
    finish(tracee.pid, ended_by_host(status), true);
    return;
  }
  if (!WIFSTOPPED(status))
    throw RunnerError("unknown wait status " + std::to_string(status) + " of pid " + std::to_string(tracee.pid));
  int signal = WSTOPSIG(status);
  if (signal == (SIGTRAP | 0x80)) {
    on_call(tracee);
  } else if ((status >> 16) != 0) {
    throw RunnerError("unexpected ptrace event " + std::to_string(status >> 16) + " of pid " +
                      std::to_string(tracee.pid) + ": " + dump_regs(tracee.host));
  } else {
    on_signal(tracee, signal);
  }
}

void PtraceRunner::on_call(Tracee& tracee) {
  user_regs_struct regs = get_regs(tracee.host);
  tracee.call = regs.orig_rax;
  Outcome outcome = answer_call(tracee.pid, regs.orig_rax, {regs.rdi, regs.rsi, regs.rdx}, tracee.memory);
  switch (outcome.kind) {
    case Outcome::Kind::resume:
      answer(tracee, outcome.value);
      resume_sysemu(tracee.host);
      break;
    case Outcome::Kind::park:
      answer(tracee, outcome.value);
      parked_.push_back(tracee.pid);
      break;
    case Outcome::Kind::wait: break;   // stays stopped until resume_with
    case Outcome::Kind::ended: break;  // finished: tracee is gone
  }
}

// The call's result into rax, through the platform's return when it has one.
void PtraceRunner::answer(Tracee& tracee, u64 value) {
  if (!hooks_at_return()) {
    set_result(tracee.host, value);
    return;
  }
  user_regs_struct regs = get_regs(tracee.host);
  regs.rax = value;
  Registers changed = registers_of(regs);
  returning(tracee.pid, tracee.call, changed);
  set_registers(tracee.host, regs, changed);
}

void PtraceRunner::on_signal(Tracee& tracee, int signal) {
  if (signal == SIGSTOP && interrupt_seen(tracee.pid)) {
    // The timer's interrupt.
    user_regs_struct regs = get_regs(tracee.host);
    Registers changed = registers_of(regs);
    bool resume = interrupted(tracee.pid, changed);
    set_registers(tracee.host, regs, changed);
    if (resume) resume_sysemu(tracee.host);
    return;
  }
  siginfo_t info{};
  if (ptrace(PTRACE_GETSIGINFO, tracee.host, nullptr, &info) != 0)
    throw RunnerError(std::string("PTRACE_GETSIGINFO: ") + std::strerror(errno));
  FaultReport fault{signal, info.si_code, reinterpret_cast<std::uint64_t>(info.si_addr), 0};
  if (signal == SIGSYS) fault.address = reinterpret_cast<std::uint64_t>(info.si_call_addr);
  const user_regs_struct regs = get_regs(tracee.host);
  fault.rip = regs.rip;
  End end = fault_end(fault, tracee.platform.breakpoints);
  if (hooked()) {
    Registers changed = registers_of(regs);
    if (take_fault(tracee.pid, end, changed, tracee.memory)) {
      set_registers(tracee.host, regs, changed);
      resume_sysemu(tracee.host);
      return;
    }
  }
  // A tracer gets no page-fault error code: the report decodes the access.
  fault.registers = registers_of(regs);
  report_fault(end, fault, tracee.memory, tracee.platform.breakpoints, tracee.platform.replaced,
               tracee.platform.moved);
  finish(tracee.pid, end);
}

std::optional<u64> PtraceRunner::stack_used(u64 pid) {
  const Tracee& t = tracee(pid);
  return stack_high_water(t.host, t.platform);
}

void PtraceRunner::discard(u64 pid, bool already_gone) {
  auto it = tracees_.find(pid);
  if (it == tracees_.end()) return;
  if (!already_gone) kill_and_reap(it->second->host);
  by_host_.erase(it->second->host);
  tracees_.erase(it);
}

void PtraceRunner::resume_with(u64 pid, u64 value) {
  Tracee& t = tracee(pid);
  answer(t, value);
  resume_sysemu(t.host);
}

Memory& PtraceRunner::memory(u64 pid) { return tracee(pid).memory; }

bool PtraceRunner::interrupt(u64 pid) { return kill(tracee(pid).host, SIGSTOP) == 0; }

void PtraceRunner::resume_held(u64 pid) { resume_sysemu(tracee(pid).host); }

namespace {

// A raw system call: the watchdog shares the runner's memory, errno and
// every other thread-local of libc included, so it makes no libc call.
long watchdog_call(long number, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0) {
  long result;
  register long r10 asm("r10") = a3;
  asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a0), "S"(a1), "d"(a2), "r"(r10) : "rcx", "r11", "memory");
  return result;
}

int watchdog_main(void* wake) {
  watchdog_call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  // steady_clock is CLOCK_MONOTONIC.
  while (watchdog_call(SYS_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, reinterpret_cast<long>(wake), 0) ==
         -EINTR) {
  }
  watchdog_call(SYS_exit, 0);
  return 0;
}

}  // namespace

void PtraceRunner::arm_watchdog(SteadyTime wake) {
  if (watchdog_ != 0 && watchdog_wake_ <= wake) return;  // it wakes us early enough
  cancel_watchdog();
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(wake.time_since_epoch()).count();
  watchdog_at_ = timespec{static_cast<time_t>(since_epoch / 1'000'000'000), static_cast<long>(since_epoch % 1'000'000'000)};
  // A process that shares the runner's memory (CLONE_VM): starting it
  // copies no page tables, where a fork of velmora-sim would copy them all.
  // It sleeps on its own stack, the runner's watchdog_stack_, until the
  // wake and exits, which wakes the runner's waitpid.
  pid_t pid = clone(watchdog_main, watchdog_stack_.data() + watchdog_stack_.size(), CLONE_VM | SIGCHLD, &watchdog_at_);
  if (pid < 0) throw RunnerError(std::string("clone of the watchdog: ") + std::strerror(errno));
  watchdog_ = pid;
  watchdog_wake_ = wake;
}

void PtraceRunner::cancel_watchdog() {
  if (watchdog_ == 0) return;
  kill(watchdog_, SIGKILL);
  while (waitpid(watchdog_, nullptr, __WALL) < 0 && errno == EINTR) {
  }
  watchdog_ = 0;
}

}  // namespace sim
