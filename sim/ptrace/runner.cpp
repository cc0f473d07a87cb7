#include "ptrace/runner.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/elf_image.hpp"
#include "platform/fault_report.hpp"
#include "platform/faults.hpp"

namespace sim {

namespace {

FaultRegisters registers_of(const user_regs_struct& r) {
  return {r.rax, r.rbx, r.rcx, r.rdx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8,  r.r9,
          r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip, r.eflags};
}

}  // namespace

PtraceRunner::PtraceRunner(Kernel& kernel, std::string bin_dir, ProgramSettings child_settings,
                           const Defects& defects)
    : Runner(kernel, std::move(bin_dir), child_settings, defects) {
  pin_to_one_cpu();
}

PtraceRunner::~PtraceRunner() {
  for (auto& [pid, tracee] : tracees_) kill_and_reap(tracee->host);
  cancel_watchdog();
}

void PtraceRunner::start_image(Process& process, const std::string& path, const ProgramSettings& settings) {
  ElfImage image = read_elf_image(path);
  pid_t host = start_traced(path, {}, settings.address_space_bytes);
  auto tracee = std::make_unique<Tracee>();
  tracee->host = host;
  tracee->pid = process.pid;
  try {
    tracee->platform = prepare_platform(host, image, PlatformFaults::settings(defects_, settings));  // defect: hook
  } catch (...) {
    kill_and_reap(host);
    throw;
  }
  started(process, settings);
  by_host_[host] = tracee.get();
  tracees_[process.pid] = std::move(tracee);
  faults_.started(host);  // defect: hook
  resume_sysemu(host);
}

bool PtraceRunner::running() const { return !tracees_.empty(); }

bool PtraceRunner::end_due(SteadyTime now) {
  std::size_t before = tracees_.size();
  expire(now);
  return tracees_.size() != before;
}

void PtraceRunner::serve_until(SteadyTime now, std::optional<SteadyTime> wake) {
  resume_parked();
  if (auto tick = faults_.tick(defects_, now)) wake = wake ? std::min(*wake, *tick) : *tick;  // defect: hook
  if (wake) arm_watchdog(*wake);
  int status = 0;
  pid_t host = waitpid(-1, &status, __WALL);
  if (host < 0) {
    if (errno == EINTR) return;
    throw RunnerError(std::string("waitpid: ") + std::strerror(errno));
  }
  take_stop(host, status);
}

void PtraceRunner::after_run() {
  cancel_watchdog();  // parked pollers stay parked: the next run() resumes them
}

void PtraceRunner::take_stop(pid_t host, int status) {
  if (host == watchdog_) {
    watchdog_ = 0;
    return;
  }
  auto it = by_host_.find(host);
  if (it == by_host_.end())
    throw RunnerError("stop of a process the runner does not know (host pid " + std::to_string(host) +
                      ", status " + std::to_string(status) + ")");
  on_stop(*it->second, status);
}

// Stops that are already waiting are handled before the parked pollers run
// again, at most one per program, so the pollers are never held for long.
void PtraceRunner::resume_parked() {
  if (parked_.empty()) return;
  for (std::size_t n = tracees_.size(); n > 0; --n) {
    int status = 0;
    pid_t host = waitpid(-1, &status, __WALL | WNOHANG);
    if (host < 0 && errno == EINTR) continue;
    if (host <= 0) break;
    take_stop(host, status);
  }
  std::vector<u64> parked;
  parked.swap(parked_);
  for (u64 pid : parked)
    if (auto it = tracees_.find(pid); it != tracees_.end()) resume_sysemu(it->second->host);
}

void PtraceRunner::on_stop(Tracee& tracee, int status) {
  if (WIFEXITED(status) || WIFSIGNALED(status)) {
    // The runner collects every process it ends itself, so this one was
    // ended from outside (an external SIGKILL, say).
    finish(tracee, ended_by_host(status), true);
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
  for (pid_t held : faults_.calling(tracee.host)) resume_sysemu(held);  // defect: hook
  TraceeMemory memory(tracee.host);
  Outcome outcome = answer_call(tracee.pid, regs.orig_rax, {regs.rdi, regs.rsi, regs.rdx}, memory);
  switch (outcome.kind) {
    case Outcome::Kind::resume:
      set_result(tracee.host, outcome.value);
      faults_.returned(defects_, tracee.host);  // defect: hook
      resume_sysemu(tracee.host);
      break;
    case Outcome::Kind::park:
      set_result(tracee.host, outcome.value);
      faults_.returned(defects_, tracee.host);  // defect: hook
      parked_.push_back(tracee.pid);
      break;
    case Outcome::Kind::wait: break;  // stays stopped until wake_blocked answers
    case Outcome::Kind::ended: finish(tracee, kernel_.find(tracee.pid)->end); break;
  }
}

void PtraceRunner::on_signal(Tracee& tracee, int signal) {
  siginfo_t info{};
  if (ptrace(PTRACE_GETSIGINFO, tracee.host, nullptr, &info) != 0)
    throw RunnerError(std::string("PTRACE_GETSIGINFO: ") + std::strerror(errno));
  if (auto resume = faults_.on_signal(defects_, tracee.host, signal, info)) {  // defect: hook
    if (*resume) resume_sysemu(tracee.host);
    return;
  }
  FaultReport fault{signal, info.si_code, reinterpret_cast<std::uint64_t>(info.si_addr), 0};
  if (signal == SIGSYS) fault.address = reinterpret_cast<std::uint64_t>(info.si_call_addr);
  const user_regs_struct regs = get_regs(tracee.host);
  fault.rip = regs.rip;
  End end = fault_end(fault, tracee.platform.breakpoints);
  // A tracer gets no page-fault error code: the report decodes the access.
  fault.registers = registers_of(regs);
  TraceeMemory memory(tracee.host);
  report_fault(end, fault, memory, tracee.platform.breakpoints, tracee.platform.replaced,
               tracee.platform.moved);
  finish(tracee, end);
}

void PtraceRunner::finish(Tracee& tracee, End end, bool already_gone) {
  u64 pid = tracee.pid;
  std::optional<u64> stack;
  if (!already_gone) stack = stack_high_water(tracee.host, tracee.platform);
  ended(pid, std::move(end), stack);
  if (!already_gone) kill_and_reap(tracee.host);
  for (pid_t held : faults_.ended(tracee.host)) resume_sysemu(held);  // defect: hook
  by_host_.erase(tracee.host);
  tracees_.erase(pid);  // tracee is gone from here on
  wake_blocked();
}

void PtraceRunner::wake_blocked() {
  for (u64 pid : kernel_.blocked()) {
    auto it = tracees_.find(pid);
    if (it == tracees_.end()) continue;
    TraceeMemory memory(it->second->host);
    if (auto result = kernel_.retry(pid, memory)) {
      set_result(it->second->host, *result);
      resume_sysemu(it->second->host);
    }
  }
}

void PtraceRunner::expire(SteadyTime now) {
  for (u64 pid : due(now)) {
    auto it = tracees_.find(pid);
    if (it != tracees_.end()) finish(*it->second, End{End::Kind::time_limit, 0, {}});
  }
}

void PtraceRunner::stop_all() {
  while (!tracees_.empty()) finish(*tracees_.begin()->second, End{End::Kind::stopped, 0, {}});
}

void PtraceRunner::arm_watchdog(SteadyTime wake) {
  if (watchdog_ != 0 && watchdog_wake_ <= wake) return;  // it wakes us early enough
  cancel_watchdog();
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(wake.time_since_epoch()).count();
  timespec at{static_cast<time_t>(since_epoch / 1'000'000'000), static_cast<long>(since_epoch % 1'000'000'000)};
  pid_t runner = getpid();
  pid_t pid = fork();
  if (pid < 0) throw RunnerError(std::string("fork of the watchdog: ") + std::strerror(errno));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != runner) _exit(0);
    // steady_clock is CLOCK_MONOTONIC.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    _exit(0);
  }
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
