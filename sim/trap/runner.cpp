#include "trap/runner.hpp"

#include <fcntl.h>
#include <sched.h>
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
#include <array>
#include <cstring>

#include "platform/elf_image.hpp"
#include "platform/tracee.hpp"
#include "platform/fault_report.hpp"
#include "platform/faults.hpp"
#include "runner/templates.hpp"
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


// A signal frame's general registers (uc_mcontext.gregs), in the
// program's memory on its handler stack.
using Frame = std::array<std::uint64_t, NGREG>;

bool read_frame(Memory& memory, u64 context, Frame& frame) {
  std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(frame.data()), sizeof frame);
  return memory.read(context + offsetof(ucontext_t, uc_mcontext.gregs), bytes);
}

void write_frame(Memory& memory, u64 context, const Frame& frame) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(frame.data()), sizeof frame);
  memory.write(context + offsetof(ucontext_t, uc_mcontext.gregs), bytes);
}

Registers registers_of(const Frame& g) {
  return {g[REG_RAX], g[REG_RBX], g[REG_RCX], g[REG_RDX], g[REG_RSI], g[REG_RDI], g[REG_RBP], g[REG_RSP], g[REG_R8],
          g[REG_R9],  g[REG_R10], g[REG_R11], g[REG_R12], g[REG_R13], g[REG_R14], g[REG_R15], g[REG_RIP], g[REG_EFL]};
}

void set_registers(Frame& g, const Registers& r) {
  g[REG_RAX] = r.rax, g[REG_RBX] = r.rbx, g[REG_RCX] = r.rcx, g[REG_RDX] = r.rdx;
  g[REG_RSI] = r.rsi, g[REG_RDI] = r.rdi, g[REG_RBP] = r.rbp, g[REG_RSP] = r.rsp;
  g[REG_R8] = r.r8, g[REG_R9] = r.r9, g[REG_R10] = r.r10, g[REG_R11] = r.r11;
  g[REG_R12] = r.r12, g[REG_R13] = r.r13, g[REG_R14] = r.r14, g[REG_R15] = r.r15;
  g[REG_RIP] = r.rip, g[REG_EFL] = r.rflags;
}

// The CPU this process's trap runners keep their programs on while they do
// not spin: claimed once per process (pin_to_one_cpu takes one no other
// runner has, while there is one), so that runners side by side (fuzz
// workers, tests) keep to different CPUs.
int trap_home_cpu() {
  static pid_t claimed_by = 0;
  static int cpu = -1;
  if (claimed_by != getpid()) {
    claimed_by = getpid();
    cpu_set_t before;
    if (sched_getaffinity(0, sizeof before, &before) != 0) return cpu = -1;
    pin_to_one_cpu();
    cpu = sched_getcpu();
    sched_setaffinity(0, sizeof before, &before);
  }
  return cpu;
}

}  // namespace

TrapRunner::Tracee::~Tracee() {
  if (page) munmap(page, 0x1000);
  if (doorbell >= 0) close(doorbell);
  if (pidfd >= 0) close(pidfd);
}

TrapRunner::TrapRunner(Kernel& kernel, std::string bin_dir, ProgramSettings child_settings)
    : Runner(kernel, std::move(bin_dir), child_settings) {
  unpin_cpu();  // the runner and its programs may spread over the CPUs
  cpu_set_t cpus;
  CPU_ZERO(&spread_);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    cpus_ = unsigned(std::max(1, CPU_COUNT(&cpus)));
    spread_ = cpus;
  }
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) fail("epoll_create1");
}

TrapRunner::~TrapRunner() {
  for (auto& [pid, tracee] : tracees_) kill_and_reap(tracee->host);
  tracees_.clear();
  close(epoll_);
}

void TrapRunner::start_image(Process& process, const std::string& path, const ProgramSettings& settings) {
  // A copy of the image's template (runner/templates.hpp), made here on its
  // first start: the platform and the trap pieces every copy shares.
  const bool interrupts = timer_on();
  PreparedProcess prepared = start_prepared(path, settings, interrupts ? "trap+interrupts" : "trap", [&] {
    ElfImage image = read_elf_image(path);
    pid_t host = start_traced(path, {}, settings.address_space_bytes);
    try {
      PreparedProcess made{host, prepare_platform(host, image, settings)};
      trap::prepare(host, interrupts);
      return made;
    } catch (...) {
      kill_and_reap(host);
      throw;
    }
  });
  auto tracee = std::make_unique<Tracee>();
  tracee->pid = process.pid;
  tracee->host = prepared.host;
  tracee->platform = std::move(prepared.platform);
  tracee->memory.emplace(tracee->host);
  try {
    tracee->state = std::make_unique<TaskProbe>(tracee->host);
    tracee->pidfd = static_cast<int>(syscall(SYS_pidfd_open, tracee->host, 0));
    if (tracee->pidfd < 0) fail("pidfd_open");
    trap::OwnPieces own = trap::arm(tracee->host, tracee->pidfd);
    tracee->doorbell = own.doorbell;
    Fd page(own.page);
    void* mapped = mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED, page.fd, 0);
    if (mapped == MAP_FAILED) fail("mmap of the hand-off page");
    tracee->page = static_cast<HandOff*>(mapped);
    if (ptrace(PTRACE_DETACH, tracee->host, nullptr, nullptr) != 0) fail("PTRACE_DETACH");
  } catch (...) {
    kill_and_reap(tracee->host);
    throw;
  }
  tracee->page->may_spin = spinning_ ? 1 : 0;
  // Edge-triggered, every ring is an event of its own: the runner need not
  // read the counter at each wake-up (look() empties it now and then).
  epoll_event bell{EPOLLIN | EPOLLET, {.u64 = process.pid * 2}};
  epoll_event end{EPOLLIN, {.u64 = process.pid * 2 + 1}};
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, tracee->doorbell, &bell) != 0 ||
      epoll_ctl(epoll_, EPOLL_CTL_ADD, tracee->pidfd, &end) != 0) {
    kill_and_reap(tracee->host);
    fail("epoll_ctl");
  }
  tracees_[process.pid] = std::move(tracee);
  started(process, settings);
}

TrapRunner::Tracee& TrapRunner::tracee(u64 pid) { return *tracees_.at(pid); }

void TrapRunner::look_for_ends(SteadyTime now) {
  if (now - looked_ < kLookEvery) return;
  looked_ = now;
  look();
}

void TrapRunner::serve_until(SteadyTime now, std::optional<SteadyTime> wake) {
  if (serve()) return;
  if (!spinning_) {
    sleep(wake);
    return;
  }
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
    if (!tracee->waiting && !tracee->parked && !tracee->held &&
        __atomic_load_n(&tracee->page->state, __ATOMIC_ACQUIRE) == kRequest)
      ready.push_back(pid);
  for (u64 pid : ready)
    if (auto it = tracees_.find(pid); it != tracees_.end()) handle(*it->second);
  for (auto& [pid, tracee] : tracees_) {
    if (!tracee->parked) continue;
    tracee->parked = false;
    post(*tracee, tracee->parked_value);
  }
  return !ready.empty();
}

void TrapRunner::handle(Tracee& tracee) {
  HandOff& page = *tracee.page;
  // Each field read once; any value is possible, the program may have
  // written the page itself.
  const std::uint32_t kind = load(page.kind);
  const u64 address = load(page.address);
  tracee.context = load(page.context);
  if (kind == kInterrupt) {
    on_interrupt(tracee);
    return;
  }
  if (kind != kCall && kind != kFault) {
    // Only a program writing the page itself makes one.
    finish(tracee.pid, End{End::Kind::killed, 0, "a bad hand-off request (kind " + std::to_string(kind) + ")"});
    return;
  }
  if (kind == kFault) {
    on_fault(tracee, address);
    return;
  }
  if (address >= kVsyscallPage && address < kVsyscallPage + 0x1000) {
    End end = End::page_fault(address);
    reported(tracee, end, FaultReport{SIGSYS, 0, address, 0}, tracee.context);
    finish(tracee.pid, end);
    return;
  }
  tracee.call = load(page.number);
  const Args args{load(page.args[0]), load(page.args[1]), load(page.args[2])};
  Outcome outcome = answer_call(tracee.pid, tracee.call, args, *tracee.memory);
  switch (outcome.kind) {
    case Outcome::Kind::resume: answer(tracee, outcome.value); break;
    case Outcome::Kind::park:
      tracee.parked = true;
      tracee.parked_value = returned(tracee, outcome.value);
      break;
    case Outcome::Kind::wait: tracee.waiting = true; break;  // unanswered until resume_with
    case Outcome::Kind::ended: break;                        // finished: tracee is gone
  }
}

void TrapRunner::on_fault(Tracee& tracee, u64 address) {
  HandOff& page = *tracee.page;
  const u64 signal = load(page.signal);
  if (signal != SIGSYS &&
      std::find(std::begin(kFaultSignals), std::end(kFaultSignals), signal) == std::end(kFaultSignals)) {
    // The handler reports only the signals it is installed for (a SIGSYS
    // the filter did not raise among them).
    finish(tracee.pid, End{End::Kind::killed, 0, "a bad hand-off request (fault signal " + std::to_string(signal) + ")"});
    return;
  }
  FaultReport fault{int(signal), int(load(page.code)), address, load(page.rip)};
  End end = fault_end(fault, tracee.platform.breakpoints);
  if (hooked()) {
    Frame frame;
    if (read_frame(*tracee.memory, tracee.context, frame)) {
      Registers changed = registers_of(frame);
      if (take_fault(tracee.pid, end, changed, *tracee.memory)) {
        set_registers(frame, changed);
        write_frame(*tracee.memory, tracee.context, frame);
        post(tracee, kTaken);
        return;
      }
    }
  }
  reported(tracee, end, fault, tracee.context);
  finish(tracee.pid, end);
}

void TrapRunner::on_interrupt(Tracee& tracee) {
  // One the runner did not send (a program writing the page, a signal from
  // outside) is only returned from.
  if (!interrupt_seen(tracee.pid)) {
    post(tracee, 0);
    return;
  }
  Frame frame;
  if (!read_frame(*tracee.memory, tracee.context, frame)) {
    post(tracee, 0);
    return;
  }
  Registers changed = registers_of(frame);
  const bool resume = interrupted(tracee.pid, changed);
  set_registers(frame, changed);
  write_frame(*tracee.memory, tracee.context, frame);
  if (resume)
    post(tracee, 0);
  else
    tracee.held = true;
}

// The registers and, for a page fault, the error code come from the
// signal's frame on the handler stack, whose address the handler left in
// the page. Like the page, the frame is the program's to write: what it
// holds is only shown, never acted on.
void TrapRunner::reported(Tracee& tracee, End& end, FaultReport fault, u64 context) {
  Frame frame;
  if (!read_frame(*tracee.memory, context, frame)) return;
  fault.registers = registers_of(frame);
  constexpr std::uint64_t kPageFaultVector = 14;
  if (fault.signal == SIGSEGV && frame[REG_TRAPNO] == kPageFaultVector) fault.error_code = frame[REG_ERR];
  report_fault(end, fault, *tracee.memory, tracee.platform.breakpoints, tracee.platform.replaced,
               tracee.platform.moved);
}

void TrapRunner::answer(Tracee& tracee, u64 value) { post(tracee, returned(tracee, value)); }

// The call's result through the platform's return, when it has one: the
// frame's registers as the return leaves them, and the result (rax) the
// handler is to put there.
u64 TrapRunner::returned(Tracee& tracee, u64 value) {
  Frame frame;
  if (!hooks_at_return() || !read_frame(*tracee.memory, tracee.context, frame)) return value;
  Registers changed = registers_of(frame);
  changed.rax = value;
  returning(tracee.pid, tracee.call, changed);
  set_registers(frame, changed);
  write_frame(*tracee.memory, tracee.context, frame);
  return changed.rax;
}

void TrapRunner::post(Tracee& tracee, u64 value) {
  HandOff& page = *tracee.page;
  __atomic_store_n(&page.result, value, __ATOMIC_RELAXED);
  __atomic_store_n(&page.state, kAnswer, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&page.program_sleeps, __ATOMIC_SEQ_CST) != 0)
    syscall(SYS_futex, &page.state, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

bool TrapRunner::pending() const {
  for (const auto& [pid, tracee] : tracees_)
    if (!tracee->waiting && !tracee->held && __atomic_load_n(&tracee->page->state, __ATOMIC_ACQUIRE) == kRequest)
      return true;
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

// Waits up to timeout for a doorbell or an end from outside; finishes the
// programs that ended.
void TrapRunner::collect(timespec timeout) {
  std::vector<u64> gone;
  epoll_event events[32];
  int count = epoll_pwait2(epoll_, events, 32, &timeout, nullptr);
  if (count < 0 && errno != EINTR) fail("epoll_pwait2");
  for (int i = 0; i < count; ++i) {
    u64 pid = events[i].data.u64 / 2;
    auto it = tracees_.find(pid);
    if (it == tracees_.end()) continue;
    if (events[i].data.u64 % 2 == 1) gone.push_back(pid);
  }
  for (u64 pid : gone) {
    auto it = tracees_.find(pid);
    if (it == tracees_.end()) continue;
    // Ended from outside (an external SIGKILL, say): the runner collects
    // every process it ends itself.
    int status = 0;
    pid_t got = waitpid(it->second->host, &status, WNOHANG);
    if (got <= 0) continue;
    finish(pid, ended_by_host(status), true);
  }
}

// What the runner looks at now and then rather than at every wake-up: ends
// and stops from outside, the doorbells' counters (a counter at its limit
// would refuse the next ring) and whether spinning pays.
void TrapRunner::look() {
  collect(timespec{});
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
    if (tracees_.count(pid)) finish(pid, ended_by_host(status), false);
  for (auto& [pid, tracee] : tracees_) {
    std::uint64_t rung = 0;
    [[maybe_unused]] ssize_t emptied = read(tracee->doorbell, &rung, sizeof rung);
  }
  const bool pays = spinning_pays_now() || spinning_pays_now();
  set_spinning(pays);
  place(!pays);
}

// One sample of the host's runnable tasks against the runner's own. No word
// from the host counts as a busy machine: sleeping is never slower than
// ptrace, spinning in the wrong place is.
bool TrapRunner::spinning_pays_now() {
  std::optional<unsigned> host = load_.runnable();
  if (!host) return false;
  unsigned runnable = 1, active = 1;  // the runner itself, reading
  for (auto& [pid, tracee] : tracees_) {
    if (tracee->state->runnable().value_or(false)) ++runnable;
    if (!tracee->waiting && !tracee->held) ++active;
  }
  return spinning_pays(*host, runnable, active, cpus_);
}

// Without spinning, every hand-off is a wake-up: on one CPU that is a
// switch from one task to the next, across CPUs a call to the other CPU
// first (dearer still on a virtual machine). So while spinning does not
// pay, the runner and its programs share the runner's CPU, as under
// ptrace; while it pays, they spread over every CPU they may use.
void TrapRunner::place(bool together) {
  if (together == together_ || CPU_COUNT(&spread_) < 2) return;
  cpu_set_t set;
  if (together) {
    const int cpu = trap_home_cpu();
    if (cpu < 0) return;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
  } else {
    set = spread_;
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) return;
  // A program that has just ended refuses; it needs no CPU.
  for (auto& [pid, tracee] : tracees_) sched_setaffinity(tracee->host, sizeof set, &set);
  together_ = together;
}

void TrapRunner::set_spinning(bool pays) {
  if (pays == spinning_) return;
  spinning_ = pays;
  if (pays) spin_ = kSpinMax;  // back to spinning: from the whole budget, which a miss halves
  for (auto& [pid, tracee] : tracees_) __atomic_store_n(&tracee->page->may_spin, pays ? 1u : 0u, __ATOMIC_RELAXED);
}

std::optional<u64> TrapRunner::stack_used(u64 pid) {
  const Tracee& t = tracee(pid);
  return stack_high_water(t.host, t.platform);
}

void TrapRunner::discard(u64 pid, bool already_gone) {
  auto it = tracees_.find(pid);
  if (it == tracees_.end()) return;
  if (!already_gone) kill_and_reap(it->second->host);
  tracees_.erase(it);  // closing its descriptors leaves the epoll set
}

void TrapRunner::resume_with(u64 pid, u64 value) {
  Tracee& t = tracee(pid);
  t.waiting = false;
  answer(t, value);
}

Memory& TrapRunner::memory(u64 pid) { return *tracee(pid).memory; }

bool TrapRunner::interrupt(u64 pid) { return kill(tracee(pid).host, kInterruptSignal) == 0; }

void TrapRunner::resume_held(u64 pid) {
  Tracee& t = tracee(pid);
  t.held = false;
  post(t, 0);
}

}  // namespace sim
