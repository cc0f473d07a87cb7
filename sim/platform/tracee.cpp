#include "platform/tracee.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/elf_image.hpp"

namespace sim {

namespace {

[[noreturn]] void fail(const std::string& what, pid_t pid) {
  throw RunnerError(what + " (pid " + std::to_string(pid) + "): " + std::strerror(errno));
}

// PTRACE_SYSEMU stops every `syscall` before the host sees it, but the
// host's vsyscall page is no system call: calling into it makes the host
// emulate time, gettimeofday or getcpu without any ptrace stop. Its only
// check is seccomp, so this filter turns those three numbers into SIGSYS
// (which the runner reports as a page fault at the called address, as
// there is no such page on velmora). Every other number passes: the filter
// is consulted only for what SYSEMU lets through, that is the runner's own
// set-up calls and the exec.
bool refuse_vsyscalls() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_gettimeofday, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_time, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getcpu, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

pid_t start_traced(const std::string& path, std::span<const int> keep, std::uint64_t address_space_bytes) {
  pid_t runner = getpid();
  pid_t pid = fork();
  if (pid < 0) throw RunnerError(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != runner) _exit(126);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
    if (!refuse_vsyscalls()) _exit(124);
    if (address_space_bytes != 0) {
      rlimit limit{address_space_bytes, address_space_bytes};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(123);
    }
    // Out of the way first, so that no kept descriptor lands on another.
    int moved[8];
    if (keep.size() > 8) _exit(123);
    for (std::size_t i = 0; i < keep.size(); ++i)
      if ((moved[i] = fcntl(keep[i], F_DUPFD, 64 + int(i))) < 0) _exit(123);
    for (std::size_t i = 0; i < keep.size(); ++i)
      if (dup2(moved[i], 3 + int(i)) < 0) _exit(123);
    syscall(SYS_close_range, 3 + keep.size(), ~0u, 0);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    char* envp[] = {nullptr};
    execve(path.c_str(), argv, envp);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, __WALL) < 0)
    if (errno != EINTR) fail("waitpid after fork", pid);
  if (WIFEXITED(status))
    throw ImageError(path + ": cannot be executed (exit " + std::to_string(WEXITSTATUS(status)) + ")");
  // The host kills a process whose image it cannot map once past the point
  // of no return of exec (too large for the address-space limit, say).
  if (WIFSIGNALED(status))
    throw ImageError(path + ": the host could not load it (signal " + std::to_string(WTERMSIG(status)) + ")");
  if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) {
    if (!WIFSIGNALED(status)) kill_and_reap(pid);
    throw RunnerError(path + ": no stop after exec (status " + std::to_string(status) + ")");
  }
  // EXITKILL: should the runner die, no program runs on untraced, where its
  // calls would reach the host.
  if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD) != 0) {
    int saved = errno;
    kill_and_reap(pid);
    errno = saved;
    fail("PTRACE_SETOPTIONS", pid);
  }
  return pid;
}

user_regs_struct get_regs(pid_t pid) {
  user_regs_struct regs;
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) fail("PTRACE_GETREGS", pid);
  return regs;
}

void set_regs(pid_t pid, const user_regs_struct& regs) {
  if (ptrace(PTRACE_SETREGS, pid, nullptr, &regs) != 0) fail("PTRACE_SETREGS", pid);
}

void set_result(pid_t pid, std::uint64_t rax) {
  if (ptrace(PTRACE_POKEUSER, pid, offsetof(user_regs_struct, rax), rax) != 0) fail("PTRACE_POKEUSER rax", pid);
}

void resume_sysemu(pid_t pid) {
  if (ptrace(PTRACE_SYSEMU, pid, nullptr, nullptr) != 0) fail("PTRACE_SYSEMU", pid);
}

std::uint64_t peek_word(pid_t pid, std::uint64_t address) {
  errno = 0;
  long word = ptrace(PTRACE_PEEKTEXT, pid, address, nullptr);
  if (errno != 0) fail("PTRACE_PEEKTEXT", pid);
  return static_cast<std::uint64_t>(word);
}

void poke_word(pid_t pid, std::uint64_t address, std::uint64_t word) {
  if (ptrace(PTRACE_POKETEXT, pid, address, word) != 0) fail("PTRACE_POKETEXT", pid);
}

void kill_and_reap(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  for (;;) {
    pid_t got = waitpid(pid, &status, __WALL);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) return;  // already collected
      fail("waitpid while ending", pid);
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) return;
    // A stop that raced with the kill; the kill wins once it is resumed.
  }
}

std::string dump_regs(pid_t pid) {
  user_regs_struct regs;
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return "(registers unreadable)";
  char text[256];
  std::snprintf(text, sizeof text, "rip=0x%llx rsp=0x%llx rax=0x%llx orig_rax=0x%llx rdi=0x%llx rsi=0x%llx rdx=0x%llx",
                regs.rip, regs.rsp, regs.rax, regs.orig_rax, regs.rdi, regs.rsi, regs.rdx);
  return text;
}

bool TraceeMemory::read(std::uint64_t address, std::span<std::uint8_t> out) {
  if (out.empty()) return true;
  iovec local{out.data(), out.size()};
  iovec remote{reinterpret_cast<void*>(address), out.size()};
  ssize_t got = process_vm_readv(pid_, &local, 1, &remote, 1, 0);
  return got >= 0 && std::size_t(got) == out.size();
}

bool TraceeMemory::write(std::uint64_t address, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  iovec local{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  iovec remote{reinterpret_cast<void*>(address), bytes.size()};
  ssize_t put = process_vm_writev(pid_, &local, 1, &remote, 1, 0);
  return put >= 0 && std::size_t(put) == bytes.size();
}

}  // namespace sim
