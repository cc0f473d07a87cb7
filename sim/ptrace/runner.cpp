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

#include "ptrace/elf_image.hpp"

namespace sim {

namespace {

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

// Runners started at the same moment (tests run side by side) would mostly
// land on the same CPU and share it. Each runner holds a lock named after
// its CPU for as long as it lives; a runner that may still choose takes the
// first free CPU from the one it is on, or stays where it is when all are
// taken.
int claim_cpu(int current, const cpu_set_t& allowed) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp && *tmp ? tmp : "/tmp";
  for (int step = 0; step < CPU_SETSIZE; ++step) {
    const int cpu = (current + step) % CPU_SETSIZE;
    if (!CPU_ISSET(cpu, &allowed)) continue;
    const std::string lock = dir + "/velmora-runner-cpu-" + std::to_string(cpu) + ".lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return current;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return cpu;  // kept open: the claim lasts the process
    ::close(fd);
  }
  return current;
}

}  // namespace

void pin_to_one_cpu() {
  int cpu = sched_getcpu();
  if (cpu < 0) throw RunnerError(std::string("sched_getcpu: ") + std::strerror(errno));
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 1)
    cpu = claim_cpu(cpu, allowed);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0)
    throw RunnerError(std::string("sched_setaffinity: ") + std::strerror(errno));
}

Runner::Runner(Kernel& kernel, std::string bin_dir, ProgramSettings child_settings)
    : kernel_(kernel), bin_dir_(std::move(bin_dir)), child_settings_(child_settings) {
  pin_to_one_cpu();
}

Runner::~Runner() {
  for (auto& [pid, tracee] : tracees_) kill_and_reap(tracee->host);
  cancel_watchdog();
}

bool Runner::start(Process& process, const std::string& path, const ProgramSettings& settings) {
  // Whatever stops this program from starting (its image refused, the
  // host refusing a mapping, a fork or exec) is this program's end alone.
  try {
    if (!(settings.time_limit_seconds > 0 && settings.time_limit_seconds <= kMaxTimeLimitSeconds))
      throw ImageError("a time limit must be above 0 and at most 86400 seconds");
    ElfImage image = read_elf_image(path);
    pid_t host = start_traced(path, settings.address_space_bytes);
    auto tracee = std::make_unique<Tracee>();
    tracee->host = host;
    tracee->pid = process.pid;
    try {
      tracee->platform = prepare_platform(host, image, settings);
    } catch (...) {
      kill_and_reap(host);
      throw;
    }
    tracee->started = std::chrono::steady_clock::now();
    tracee->deadline = tracee->started + seconds(settings.time_limit_seconds);
    stats_[process.pid] = ProgramStats{process.pid, process.name, 0, 0, 0};
    by_host_[host] = tracee.get();
    tracees_[process.pid] = std::move(tracee);
    resume_sysemu(host);
    return true;
  } catch (const ImageError& failure) {
    kernel_.end(process.pid, End::not_started(failure.what()));
  } catch (const RunnerError& failure) {
    kernel_.end(process.pid, End::not_started(std::string("the host could not start it: ") + failure.what()));
  }
  return false;
}

bool Runner::launch(Process& process, const std::string& program) {
  return start(process, image_path(program), child_settings_);
}

void Runner::run(const std::function<bool()>& done, std::optional<SteadyTime> until) {
  u64 seen = kernel_.changes() + 1;
  for (;;) {
    SteadyTime now = std::chrono::steady_clock::now();
    // The hook first: what it starts or records is seen by `done` below.
    std::optional<SteadyTime> hook_wake = wake_hook_ ? wake_hook_(now) : std::nullopt;
    if (tracees_.empty() && !hook_wake) break;
    if (done && kernel_.changes() != seen) {
      seen = kernel_.changes();
      if (done()) break;
    }
    if (until && now >= *until) break;
    std::size_t before = tracees_.size();
    expire(now);
    if (tracees_.size() != before) continue;  // the hook hears of those ends first
    resume_parked();
    std::optional<SteadyTime> wake = next_deadline(until);
    if (hook_wake && (!wake || *hook_wake < *wake)) wake = hook_wake;
    if (wake) arm_watchdog(*wake);

    int status = 0;
    pid_t host = waitpid(-1, &status, __WALL);
    if (host < 0) {
      if (errno == EINTR) continue;
      throw RunnerError(std::string("waitpid: ") + std::strerror(errno));
    }
    take_stop(host, status);
  }
  cancel_watchdog();  // parked pollers stay parked: the next run() resumes them
}

void Runner::take_stop(pid_t host, int status) {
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
void Runner::resume_parked() {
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

void Runner::on_stop(Tracee& tracee, int status) {
  if (WIFEXITED(status) || WIFSIGNALED(status)) {
    // The runner collects every process it ends itself, so this one was
    // ended from outside (an external SIGKILL, say).
    std::string how = WIFEXITED(status) ? "host exit " + std::to_string(WEXITSTATUS(status))
                                        : "host signal " + std::to_string(WTERMSIG(status));
    finish(tracee, End{End::Kind::killed, 0, how}, true);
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

void Runner::on_call(Tracee& tracee) {
  user_regs_struct regs = get_regs(tracee.host);
  TraceeMemory memory(tracee.host);
  Answer answer = kernel_.call(tracee.pid, regs.orig_rax, {regs.rdi, regs.rsi, regs.rdx}, memory);
  switch (answer.kind) {
    case Answer::Kind::result: {
      set_result(tracee.host, answer.value);
      const Process* process = kernel_.find(tracee.pid);
      if (regs.orig_rax == static_cast<u64>(Call::yield_now) && process && process->polled_empty)
        parked_.push_back(tracee.pid);
      else
        resume_sysemu(tracee.host);
      break;
    }
    case Answer::Kind::block: break;  // stays stopped until wake_blocked answers
    case Answer::Kind::ended: finish(tracee, kernel_.find(tracee.pid)->end); break;
  }
}

void Runner::on_signal(Tracee& tracee, int signal) {
  siginfo_t info{};
  if (ptrace(PTRACE_GETSIGINFO, tracee.host, nullptr, &info) != 0)
    throw RunnerError(std::string("PTRACE_GETSIGINFO: ") + std::strerror(errno));
  End end;
  switch (signal) {
    case SIGSEGV:
      // The kernel's own SIGSEGV (SI_KERNEL) carries no address: a
      // general-protection fault (hlt, a non-canonical address).
      end = info.si_code == SI_KERNEL ? End::gp_fault()
                                      : End::page_fault(reinterpret_cast<std::uint64_t>(info.si_addr));
      break;
    case SIGBUS: end = End::gp_fault(); break;
    case SIGTRAP: {
      // int3 (planted or the program's own) reports SI_KERNEL and leaves
      // rip after itself; anything else is a debug trap (the trap flag).
      if (info.si_code != SI_KERNEL) {
        end = End{End::Kind::cpu_fault, 0, "debug"};
        break;
      }
      std::uint64_t at = get_regs(tracee.host).rip - 1;
      bool planted = false;
      for (std::uint64_t address : tracee.platform.breakpoints) planted = planted || address == at;
      end = planted ? End::gp_fault() : End{End::Kind::cpu_fault, 0, "breakpoint"};
      break;
    }
    case SIGILL: end = End{End::Kind::cpu_fault, 0, "invalid-opcode"}; break;
    // A call into the host's vsyscall page (see tracee.cpp).
    case SIGSYS: end = End::page_fault(reinterpret_cast<std::uint64_t>(info.si_call_addr)); break;
    case SIGFPE: end = End{End::Kind::cpu_fault, 0, "arithmetic"}; break;
    default:
      // A signal from the host (SIGTERM, SIGXCPU, ...) ends this program only.
      end = End{End::Kind::killed, 0, std::string("host signal ") + (sigabbrev_np(signal) ? sigabbrev_np(signal) : "?") +
                                          " (" + std::to_string(signal) + ")"};
      break;
  }
  finish(tracee, end);
}

void Runner::finish(Tracee& tracee, End end, bool already_gone) {
  u64 pid = tracee.pid;
  kernel_.end(pid, std::move(end));
  ProgramStats& stats = stats_[pid];
  if (!already_gone) stats.stack_high_water = stack_high_water(tracee.host, tracee.platform);
  stats.run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tracee.started).count();
  if (Process* process = kernel_.find(pid)) stats.calls = process->calls;
  if (!already_gone) kill_and_reap(tracee.host);
  by_host_.erase(tracee.host);
  tracees_.erase(pid);  // tracee is gone from here on
  wake_blocked();
}

void Runner::wake_blocked() {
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

void Runner::expire(SteadyTime now) {
  std::vector<u64> due;
  for (const auto& [pid, tracee] : tracees_)
    if (tracee->deadline <= now) due.push_back(pid);
  for (u64 pid : due) {
    auto it = tracees_.find(pid);
    if (it != tracees_.end()) finish(*it->second, End{End::Kind::time_limit, 0, {}});
  }
}

void Runner::stop_all() {
  while (!tracees_.empty()) finish(*tracees_.begin()->second, End{End::Kind::stopped, 0, {}});
}

std::optional<SteadyTime> Runner::next_deadline(std::optional<SteadyTime> until) const {
  std::optional<SteadyTime> next = until;
  for (const auto& [pid, tracee] : tracees_)
    if (!next || tracee->deadline < *next) next = tracee->deadline;
  return next;
}

void Runner::arm_watchdog(SteadyTime wake) {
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

void Runner::cancel_watchdog() {
  if (watchdog_ == 0) return;
  kill(watchdog_, SIGKILL);
  while (waitpid(watchdog_, nullptr, __WALL) < 0 && errno == EINTR) {
  }
  watchdog_ = 0;
}

}  // namespace sim
