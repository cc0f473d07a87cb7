#include "trap/install.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/eventfd.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstddef>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "model/text.hpp"
#include "platform/layout.hpp"
#include "platform/tracee.hpp"
#include "trap/handler.hpp"

namespace sim::trap {

namespace {

// The kernel's own sigaction record (rt_sigaction's), not libc's.
struct KernelSigaction {
  std::uint64_t handler;
  std::uint64_t flags;
  std::uint64_t restorer;
  std::uint64_t mask;
};

struct KernelStack {
  std::uint64_t sp;
  std::int32_t flags;
  std::int32_t pad;
  std::uint64_t size;
};

// The filter: a call passes to the host only when it is made from the
// handler's code page by the 64-bit `syscall`, and is one of the handler's
// own (rt_sigreturn; futex wait or wake; write to the doorbell). Every
// other call, from anywhere, raises SIGSYS, which hands it to the runner.
// A program that jumps into the handler's code with registers of its own
// choosing can thus make those calls only: on its own signal frames, its
// own memory and its own doorbell.
std::vector<sock_filter> filter() {
  constexpr std::uint32_t kCodeLow = std::uint32_t(kCodeAt & 0xFFFF'FFFF);
  constexpr std::uint32_t kCodeHigh = std::uint32_t(kCodeAt >> 32);
  constexpr std::uint32_t kTrap = SECCOMP_RET_TRAP;
  constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
  auto load = [](std::size_t offset) { return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, std::uint32_t(offset)); };
  auto ret = [](std::uint32_t action) { return sock_filter BPF_STMT(BPF_RET | BPF_K, action); };
  // Jumps count the instructions skipped: jt when equal, jf when not.
  auto equal = [](std::uint32_t value, std::uint8_t jt, std::uint8_t jf) {
    return sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, jt, jf);
  };
  const std::size_t ip = offsetof(seccomp_data, instruction_pointer);
  const std::size_t arg0 = offsetof(seccomp_data, args);
  const std::size_t arg1 = arg0 + 8;
  return {
      /*  0 */ load(offsetof(seccomp_data, arch)),
      /*  1 */ equal(AUDIT_ARCH_X86_64, 0, 16),  // else 18: trap
      /*  2 */ load(ip + 4),
      /*  3 */ equal(kCodeHigh, 0, 14),
      /*  4 */ load(ip),
      /*  5 */ sock_filter BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xFFFF'F000u),
      /*  6 */ equal(kCodeLow, 0, 11),
      /*  7 */ load(offsetof(seccomp_data, nr)),
      /*  8 */ equal(SYS_rt_sigreturn, 8, 0),  // 17: allow
      /*  9 */ equal(SYS_futex, 2, 0),         // 12
      /* 10 */ equal(SYS_write, 4, 0),         // 15
      /* 11 */ ret(kTrap),
      /* 12 */ load(arg1),                      // the futex operation, flags included
      /* 13 */ equal(FUTEX_WAIT, 3, 0),
      /* 14 */ equal(FUTEX_WAKE, 2, 3),
      /* 15 */ load(arg0),                      // the descriptor written to
      /* 16 */ equal(std::uint32_t(kDoorbellFd), 0, 1),
      /* 17 */ ret(kAllow),
      /* 18 */ ret(kTrap),
  };
}

// rt_sigaction's flag for a handler that brings its own return path; libc
// keeps the name to itself.
constexpr std::uint64_t kSaRestorer = 0x0400'0000;

// Where the set-up records go before the handler stack is first used.
constexpr std::uint64_t kScratch = kStackLow;

}  // namespace

namespace {

// A host call made inside the stopped process, which must succeed.
struct SetUpCalls {
  pid_t pid;
  user_regs_struct saved;
  std::uint64_t site;  // the entry's word, as the platform's set-up
  TraceeMemory memory;

  explicit SetUpCalls(pid_t traced)
      : pid(traced), saved(get_regs(traced)), site(saved.rip & ~std::uint64_t{7}), memory(traced) {}

  std::uint64_t call(const char* what, std::uint64_t number, std::uint64_t a0, std::uint64_t a1, std::uint64_t a2,
                     std::uint64_t a3 = 0, std::uint64_t a4 = 0, std::uint64_t a5 = 0) {
    std::uint64_t result = host_syscall(pid, saved, site, number, a0, a1, a2, a3, a4, a5);
    if (result > ~std::uint64_t{4095})
      throw RunnerError(std::string("trap set-up: ") + what + " failed (" + std::to_string(-std::int64_t(result)) +
                        ")");
    return result;
  }
  void put(std::uint64_t address, const void* bytes, std::size_t length) {
    if (!memory.write(address, {static_cast<const std::uint8_t*>(bytes), length}))
      throw RunnerError("trap set-up: cannot write at " + hex(address));
  }
  // The scratch records gone, so the handler stack starts out clean.
  void clear_scratch(std::size_t length) {
    std::vector<std::uint8_t> zeros(length, 0);
    put(kScratch, zeros.data(), zeros.size());
  }
};

}  // namespace

void prepare(pid_t pid, bool interrupts) {
  SetUpCalls set_up(pid);
  auto call = [&](auto... args) { return set_up.call(args...); };

  // The whole range reserved first, so nothing of the program's is there;
  // the hand-off page's place stays reserved until arm() maps it.
  call("reserving the trap pages", SYS_mmap, kTrapBase, kTrapEnd - kTrapBase, PROT_NONE,
       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, ~0ull, 0);
  call("mapping the handler code", SYS_mprotect, kCodeAt, 0x1000, PROT_READ | PROT_WRITE);
  std::span<const std::uint8_t> code = handler_code();
  set_up.put(kCodeAt, code.data(), code.size());
  call("protecting the handler code", SYS_mprotect, kCodeAt, 0x1000, PROT_READ | PROT_EXEC);
  call("mapping the handler stack", SYS_mprotect, kStackLow, kTrapEnd - kStackLow, PROT_READ | PROT_WRITE);

  // The host's descriptors, inherited from velmora-sim, are no business of
  // the program's: the filter already keeps it from them, and with them
  // gone a gap in the filter would find nothing there either.
  host_syscall(pid, set_up.saved, set_up.site, SYS_close_range, 0, ~0u, 0);

  // A program the host kills (one that blocked SIGSYS and then called, say)
  // leaves no core file behind.
  const std::uint64_t no_core[2] = {0, 0};
  set_up.put(kScratch, no_core, sizeof no_core);
  call("setrlimit RLIMIT_CORE", SYS_setrlimit, RLIMIT_CORE, kScratch, 0);

  KernelStack stack{kStackLow, 0, 0, kTrapEnd - kStackLow};
  set_up.put(kScratch, &stack, sizeof stack);
  call("sigaltstack", SYS_sigaltstack, kScratch, 0, 0);

  // Every signal blocked while a handler runs; the program's own mask
  // comes back with rt_sigreturn.
  const std::uint64_t flags = SA_SIGINFO | SA_ONSTACK | kSaRestorer;
  KernelSigaction on_call{kCodeAt + sigsys_entry(), flags, kCodeAt + restorer_entry(), ~0ull};
  set_up.put(kScratch, &on_call, sizeof on_call);
  call("rt_sigaction SIGSYS", SYS_rt_sigaction, SIGSYS, kScratch, 0, 8);
  KernelSigaction on_fault{kCodeAt + fault_entry(), flags, kCodeAt + restorer_entry(), ~0ull};
  set_up.put(kScratch, &on_fault, sizeof on_fault);
  for (std::uint64_t signal : kFaultSignals) call("rt_sigaction of a fault", SYS_rt_sigaction, signal, kScratch, 0, 8);
  if (interrupts) {
    KernelSigaction on_interrupt{kCodeAt + interrupt_entry(), flags, kCodeAt + restorer_entry(), ~0ull};
    set_up.put(kScratch, &on_interrupt, sizeof on_interrupt);
    call("rt_sigaction of the interrupt", SYS_rt_sigaction, kInterruptSignal, kScratch, 0, 8);
  }
  set_up.clear_scratch(sizeof(KernelSigaction));
  set_regs(pid, set_up.saved);
}

namespace {

// Lets the stopped process run on until its next stop, which must be the
// int3 of one of the arming code's legs; its registers there.
user_regs_struct run_to_int3(pid_t pid) {
  if (::ptrace(PTRACE_CONT, pid, nullptr, nullptr) != 0)
    throw RunnerError(std::string("trap set-up: PTRACE_CONT: ") + std::strerror(errno));
  int status = 0;
  while (::waitpid(pid, &status, __WALL) < 0)
    if (errno != EINTR) throw RunnerError(std::string("trap set-up: waitpid: ") + std::strerror(errno));
  if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP)
    throw RunnerError("trap set-up: the arming code did not stop (status " + std::to_string(status) + ")");
  return get_regs(pid);
}

// Where the arming code stopped must be the leg's end; a refused call (or
// anything else) is the set-up's failure.
void expect_stop(const user_regs_struct& regs, std::uint64_t leg_end) {
  if (regs.rip == leg_end) return;
  static constexpr const char* kCalls[] = {"memfd_create", "sizing the hand-off page", "mapping the hand-off page",
                                           "eventfd2", "placing the doorbell", "closing the set-up descriptors",
                                           "installing the seccomp filter"};
  if (regs.rip == kCodeAt + arm_points().refused && regs.r15 >= 1 && regs.r15 <= std::size(kCalls))
    throw RunnerError(std::string("trap set-up: ") + kCalls[regs.r15 - 1] + " failed (" +
                      std::to_string(-std::int64_t(regs.rax)) + ")");
  throw RunnerError("trap set-up: the arming code stopped at " + hex(regs.rip));
}

}  // namespace

// The calls are made by the arming code in the handler's page (handler.cpp),
// in two legs, rather than one by one: each call planted alone costs a stop
// of the process, and these are made at every start.
OwnPieces arm(pid_t pid, int pidfd) {
  static_assert(kDoorbellFd == 3, "the arming code places the doorbell at 3 and closes 0 to 2");
  const user_regs_struct saved = get_regs(pid);
  TraceeMemory memory(pid);
  OwnPieces own;
  auto take = [&](const char* what, std::uint64_t fd) {
    int taken = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, int(fd), 0));
    if (taken < 0) throw RunnerError(std::string("trap set-up: taking over ") + what + ": " + std::strerror(errno));
    return taken;
  };
  // What the arming code reads, on the handler stack until it is done: the
  // filter's header, the page's name, the filter.
  struct {
    std::uint16_t length;
    std::uint16_t pad[3];
    std::uint64_t filter;
  } header{};
  static constexpr char kName[] = "velmora-hand-off";
  constexpr std::uint64_t kNameAt = kScratch + 16, kFilterAt = kScratch + 64;
  static_assert(sizeof header == 16 && sizeof kName <= kFilterAt - kNameAt);
  const std::vector<sock_filter> program = filter();
  header.length = std::uint16_t(program.size());
  header.filter = kFilterAt;
  std::vector<std::uint8_t> records(kFilterAt - kScratch + program.size() * sizeof(sock_filter), 0);
  std::memcpy(records.data(), &header, sizeof header);
  std::memcpy(records.data() + (kNameAt - kScratch), kName, sizeof kName);
  std::memcpy(records.data() + (kFilterAt - kScratch), program.data(), program.size() * sizeof(sock_filter));
  if (!memory.write(kScratch, records)) throw RunnerError("trap set-up: cannot write at " + hex(kScratch));

  const ArmPoints points = arm_points();
  user_regs_struct regs = saved;
  regs.rip = kCodeAt + points.start;
  regs.orig_rax = ~0ull;  // not inside a call: no restart logic applies
  regs.r12 = kNameAt;
  regs.r13 = kScratch;
  set_regs(pid, regs);
  try {
    regs = run_to_int3(pid);
    expect_stop(regs, kCodeAt + points.taken);
    own.page = take("the hand-off page", regs.r14);
    own.doorbell = take("the doorbell", kDoorbellFd);
    // Its size sealed: a page that could shrink under the runner's mapping
    // would fault the runner itself.
    if (::fcntl(own.page, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
      throw RunnerError(std::string("trap set-up: sealing the hand-off page: ") + std::strerror(errno));
    expect_stop(run_to_int3(pid), kCodeAt + points.armed);
    // The handler stack starts out clean.
    std::fill(records.begin(), records.end(), 0);
    if (!memory.write(kScratch, records)) throw RunnerError("trap set-up: cannot write at " + hex(kScratch));
    set_regs(pid, saved);
  } catch (...) {
    if (own.page >= 0) ::close(own.page);
    if (own.doorbell >= 0) ::close(own.doorbell);
    throw;
  }
  return own;
}

}  // namespace sim::trap
