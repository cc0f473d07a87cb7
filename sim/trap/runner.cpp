#include "trap/runner.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstddef>
#include <climits>
#include <algorithm>
#include <cstring>

#include "defects/catalogue.hpp"
#include "defects/platform_faults.hpp"
#include "platform/elf_image.hpp"
#include "platform/tracee.hpp"
#include "platform/fault_report.hpp"
#include "platform/faults.hpp"
#include "trap/install.hpp"

namespace sim {

namespace {

using namespace trap;

[[noreturn]] void fail(const std::string& what) { throw RunnerError(what + ": " + std::strerror(errno)); }

// The host's vsyscall page: a call into it arrives as a SIGSYS from there.
constexpr u64 kVsyscallPage = 0xFFFF'FFFF'FF60'0000;

template <typename T>
T load(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

// One descriptor, closed when dropped.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};


}  // namespace

TrapRunner::Tracee::~Tracee() {
  if (page) munmap(page, 0x1000);
  if (doorbell >= 0) close(doorbell);
  if (pidfd >= 0) close(pidfd);
}

TrapRunner::TrapRunner(Kernel& kernel, std::string bin_dir, ProgramSettings child_settings, const Defects& defects)
    : Runner(kernel, std::move(bin_dir), child_settings, defects) {
  // A defect carried out at a program's stops: this backend has none, so it
  // refuses it rather than run a sound kernel under its name.
  for (const DefectInfo& info : defect_catalogue())
    if (defects_.has(info.defect) && !info.runs_under("trap"))
      throw RunnerError("the trap backend cannot carry out the defect " + std::string(info.name) +
                        "; run it with --backend ptrace");
  unpin_cpu();  // the runner and its programs may spread over the CPUs
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) fail("epoll_create1");
}

TrapRunner::~TrapRunner() {
  for (auto& [pid, tracee] : tracees_) kill_and_reap(tracee->host);
  tracees_.clear();
  close(epoll_);
}

void TrapRunner::start_image(Process& process, const std::string& path, const ProgramSettings& settings) {
  ElfImage image = read_elf_image(path);
  Fd memfd(memfd_create("velmora-hand-off", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (memfd.fd < 0) fail("memfd_create");
  if (ftruncate(memfd.fd, 0x1000) != 0) fail("ftruncate of the hand-off page");
  // Its size sealed: a page that could shrink under the runner's mapping
  // would fault the runner itself.
  if (fcntl(memfd.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) fail("sealing the hand-off page");
  // Non-blocking for both sides: a doorbell rung past its counter's limit
  // fails at once instead of stopping the program.
  Fd doorbell(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (doorbell.fd < 0) fail("eventfd");
  void* mapped = mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED, memfd.fd, 0);
  if (mapped == MAP_FAILED) fail("mmap of the hand-off page");

  auto tracee = std::make_unique<Tracee>();
  tracee->page = static_cast<HandOff*>(mapped);
  tracee->pid = process.pid;
  const int keep[] = {doorbell.fd, memfd.fd};  // kDoorbellFd, kPageFd
  tracee->host = start_traced(path, keep, settings.address_space_bytes);
  try {
    tracee->platform = prepare_platform(tracee->host, image, PlatformFaults::settings(defects_, settings));  // defect: hook
    trap::install(tracee->host);
    if (ptrace(PTRACE_DETACH, tracee->host, nullptr, nullptr) != 0) fail("PTRACE_DETACH");
    tracee->pidfd = static_cast<int>(syscall(SYS_pidfd_open, tracee->host, 0));
    if (tracee->pidfd < 0) fail("pidfd_open");
  } catch (...) {
    kill_and_reap(tracee->host);
    throw;
  }
  tracee->doorbell = doorbell.release();
  epoll_event bell{EPOLLIN, {.u64 = process.pid * 2}};
  epoll_event end{EPOLLIN, {.u64 = process.pid * 2 + 1}};
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, tracee->doorbell, &bell) != 0 ||
      epoll_ctl(epoll_, EPOLL_CTL_ADD, tracee->pidfd, &end) != 0) {
    kill_and_reap(tracee->host);
    fail("epoll_ctl");
  }
  started(process, settings);
  tracees_[process.pid] = std::move(tracee);
}

bool TrapRunner::running() const { return !tracees_.empty(); }

bool TrapRunner::end_due(SteadyTime now) {
  std::size_t before = tracees_.size();
  expire(now);
  if (now - collected_ >= kSleepMax) collect(timespec{});  // ends from outside, even while busy
  return tracees_.size() != before;
}

void TrapRunner::serve_until(SteadyTime now, std::optional<SteadyTime> wake) {
  if (serve()) return;
  SteadyTime limit = now + spin_;
  if (wake && *wake < limit) limit = *wake;
  if (spin(limit)) {
    spin_ = std::min(spin_ * 2, std::chrono::nanoseconds(kSpinMax));
  } else {
    spin_ = std::max(spin_ / 2, std::chrono::nanoseconds(kSpinMin));
    sleep(wake);
  }
}

// Answers every request waiting now, each program once; the answers held
// back for idle pollers go out after. Whether there was any.
bool TrapRunner::serve() {
  std::vector<u64> ready;
  for (const auto& [pid, tracee] : tracees_)
    if (!tracee->waiting && !tracee->parked && __atomic_load_n(&tracee->page->state, __ATOMIC_ACQUIRE) == kRequest)
      ready.push_back(pid);
  for (u64 pid : ready)
    if (auto it = tracees_.find(pid); it != tracees_.end()) handle(*it->second);
  for (auto& [pid, tracee] : tracees_) {
    if (!tracee->parked) continue;
    tracee->parked = false;
    answer(*tracee, tracee->parked_value);
  }
  return !ready.empty();
}

void TrapRunner::handle(Tracee& tracee) {
  HandOff& page = *tracee.page;
  // Each field read once; any value is possible, the program may have
  // written the page itself.
  const std::uint32_t kind = load(page.kind);
  const u64 address = load(page.address);
  if (kind != kCall && kind != kFault) {
    // Only a program writing the page itself makes one.
    finish(tracee, End{End::Kind::killed, 0, "a bad hand-off request (kind " + std::to_string(kind) + ")"});
    return;
  }
  if (kind == kFault) {
    const u64 signal = load(page.signal);
    if (signal != SIGSYS &&
        std::find(std::begin(kFaultSignals), std::end(kFaultSignals), signal) == std::end(kFaultSignals)) {
      // The handler reports only the signals it is installed for (a SIGSYS
      // the filter did not raise among them).
      finish(tracee, End{End::Kind::killed, 0, "a bad hand-off request (fault signal " + std::to_string(signal) + ")"});
      return;
    }
    FaultReport fault{int(signal), int(load(page.code)), address, load(page.rip)};
    End end = fault_end(fault, tracee.platform.breakpoints);
    reported(tracee, end, fault, load(page.context));
    finish(tracee, end);
    return;
  }
  if (address >= kVsyscallPage && address < kVsyscallPage + 0x1000) {
    End end = End::page_fault(address);
    reported(tracee, end, FaultReport{SIGSYS, 0, address, 0}, load(page.context));
    finish(tracee, end);
    return;
  }
  const u64 number = load(page.number);
  const Args args{load(page.args[0]), load(page.args[1]), load(page.args[2])};
  TraceeMemory memory(tracee.host);
  Outcome outcome = answer_call(tracee.pid, number, args, memory);
  switch (outcome.kind) {
    case Outcome::Kind::resume: answer(tracee, outcome.value); break;
    case Outcome::Kind::park:
      tracee.parked = true;
      tracee.parked_value = outcome.value;
      break;
    case Outcome::Kind::wait: tracee.waiting = true; break;  // unanswered until wake_blocked answers
    case Outcome::Kind::ended: finish(tracee, kernel_.find(tracee.pid)->end); break;
  }
}

// The registers and, for a page fault, the error code come from the
// signal's frame on the handler stack, whose address the handler left in
// the page. Like the page, the frame is the program's to write: what it
// holds is only shown, never acted on.
void TrapRunner::reported(Tracee& tracee, End& end, FaultReport fault, u64 context) {
  TraceeMemory memory(tracee.host);
  std::uint64_t gregs[NGREG];
  std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(gregs), sizeof gregs);
  if (!memory.read(context + offsetof(ucontext_t, uc_mcontext.gregs), bytes)) return;
  fault.registers = FaultRegisters{gregs[REG_RAX], gregs[REG_RBX], gregs[REG_RCX], gregs[REG_RDX], gregs[REG_RSI],
                                   gregs[REG_RDI], gregs[REG_RBP], gregs[REG_RSP], gregs[REG_R8],  gregs[REG_R9],
                                   gregs[REG_R10], gregs[REG_R11], gregs[REG_R12], gregs[REG_R13], gregs[REG_R14],
                                   gregs[REG_R15], gregs[REG_RIP], gregs[REG_EFL]};
  constexpr std::uint64_t kPageFaultVector = 14;
  if (fault.signal == SIGSEGV && gregs[REG_TRAPNO] == kPageFaultVector) fault.error_code = gregs[REG_ERR];
  report_fault(end, fault, memory, tracee.platform.breakpoints, tracee.platform.replaced,
               tracee.platform.moved);
}

void TrapRunner::answer(Tracee& tracee, u64 value) {
  HandOff& page = *tracee.page;
  __atomic_store_n(&page.result, value, __ATOMIC_RELAXED);
  __atomic_store_n(&page.state, kAnswer, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&page.program_sleeps, __ATOMIC_SEQ_CST) != 0)
    syscall(SYS_futex, &page.state, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

bool TrapRunner::pending() const {
  for (const auto& [pid, tracee] : tracees_)
    if (!tracee->waiting && __atomic_load_n(&tracee->page->state, __ATOMIC_ACQUIRE) == kRequest) return true;
  return false;
}

// Keeps looking at the pages until limit; whether a request came.
bool TrapRunner::spin(SteadyTime limit) {
  for (unsigned round = 0;; ++round) {
    if (pending()) return true;
    if ((round & 15) == 15 && std::chrono::steady_clock::now() >= limit) return false;
    __builtin_ia32_pause();
  }
}

// The doorbells are a courtesy of the handler, which reads "the runner
// sleeps" from a page the program can write: the runner never sleeps longer
// than kSleepMax on them, so a program that clears the flag only slows its
// own calls down.
void TrapRunner::sleep(std::optional<SteadyTime> wake) {
  for (auto& [pid, tracee] : tracees_) __atomic_store_n(&tracee->page->runner_sleeps, 1u, __ATOMIC_SEQ_CST);
  if (!pending()) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(kSleepMax);
    if (wake) left = std::min(left, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        *wake - std::chrono::steady_clock::now()));
    if (left.count() < 0) left = {};
    collect(timespec{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)});
  }
  for (auto& [pid, tracee] : tracees_) __atomic_store_n(&tracee->page->runner_sleeps, 0u, __ATOMIC_RELAXED);
}

// Waits up to timeout for a doorbell or an end from outside; drains the
// doorbells rung and finishes the programs that ended.
void TrapRunner::collect(timespec timeout) {
  collected_ = std::chrono::steady_clock::now();
  std::vector<u64> gone;
  epoll_event events[32];
  int count = epoll_pwait2(epoll_, events, 32, &timeout, nullptr);
  if (count < 0 && errno != EINTR) fail("epoll_pwait2");
  for (int i = 0; i < count; ++i) {
    u64 pid = events[i].data.u64 / 2;
    auto it = tracees_.find(pid);
    if (it == tracees_.end()) continue;
    if (events[i].data.u64 % 2 == 0) {
      std::uint64_t rung = 0;
      while (read(it->second->doorbell, &rung, sizeof rung) > 0) {
      }
    } else {
      gone.push_back(pid);
    }
  }
  for (u64 pid : gone) {
    auto it = tracees_.find(pid);
    if (it == tracees_.end()) continue;
    // Ended from outside (an external SIGKILL, say): the runner collects
    // every process it ends itself.
    int status = 0;
    pid_t got = waitpid(it->second->host, &status, WNOHANG);
    if (got <= 0) continue;
    finish(*it->second, ended_by_host(status), true);
  }
  // Stopped from outside (SIGSTOP, SIGTSTP, ...): no pidfd event says so,
  // and a stopped program would sit out its time limit. It ends as under
  // ptrace, killed by that host signal.
  std::vector<std::pair<u64, int>> stopped;
  for (auto& [pid, tracee] : tracees_) {
    int status = 0;
    if (waitpid(tracee->host, &status, WNOHANG | WUNTRACED) > 0 && WIFSTOPPED(status))
      stopped.emplace_back(pid, status);
  }
  for (auto [pid, status] : stopped)
    if (auto it = tracees_.find(pid); it != tracees_.end()) finish(*it->second, ended_by_host(status), false);
}

void TrapRunner::finish(Tracee& tracee, End end, bool already_gone) {
  u64 pid = tracee.pid;
  std::optional<u64> stack;
  if (!already_gone) stack = stack_high_water(tracee.host, tracee.platform);
  ended(pid, std::move(end), stack);
  if (!already_gone) kill_and_reap(tracee.host);
  tracees_.erase(pid);  // tracee is gone from here on; closing its descriptors leaves the epoll set
  wake_blocked();
}

void TrapRunner::wake_blocked() {
  for (u64 pid : kernel_.blocked()) {
    auto it = tracees_.find(pid);
    if (it == tracees_.end()) continue;
    TraceeMemory memory(it->second->host);
    if (auto result = kernel_.retry(pid, memory)) {
      it->second->waiting = false;
      answer(*it->second, *result);
    }
  }
}

void TrapRunner::expire(SteadyTime now) {
  for (u64 pid : due(now)) {
    auto it = tracees_.find(pid);
    if (it != tracees_.end()) finish(*it->second, End{End::Kind::time_limit, 0, {}});
  }
}

void TrapRunner::stop_all() {
  while (!tracees_.empty()) finish(*tracees_.begin()->second, End{End::Kind::stopped, 0, {}});
}

}  // namespace sim
