#include "runner/templates.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <tuple>

#include "platform/errors.hpp"
#include "platform/tracee.hpp"

namespace sim {

namespace {

// What makes two starts the same: the image file as it is now, the
// settings the set-up reads and what the backend adds.
struct TemplateKey {
  std::string path;
  std::string variant;
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;
  std::uint64_t stack_pages = 0, address_space_bytes = 0;
  bool guard = false, umip = false;

  auto tied() const {
    return std::tie(path, variant, device, inode, size, modified_ns, changed_ns, stack_pages, address_space_bytes,
                    guard, umip);
  }
  bool operator<(const TemplateKey& other) const { return tied() < other.tied(); }
};

struct TemplateProcess {
  pid_t host = 0;
  Platform platform;
  user_regs_struct start{};  // its registers at its first instruction
  std::uint64_t used = 0;    // when last forked, in forks of this process
};

// The templates of this process (a forked worker starts with none: the
// parent's are not its tracees).
struct TemplateCache {
  pid_t owner = 0;
  std::uint64_t forks = 0;
  std::map<TemplateKey, TemplateProcess> templates;
};

TemplateCache& template_cache() {
  static TemplateCache cache;
  if (cache.owner != ::getpid()) {
    cache.templates.clear();
    cache.owner = ::getpid();
  }
  return cache;
}

std::int64_t nanoseconds_of(const timespec& time) { return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec; }

TemplateKey template_key(const std::string& path, const ProgramSettings& settings, const std::string& variant) {
  struct stat file {};
  // An image that cannot be looked at is no template's: the fresh start
  // reports why.
  if (::stat(path.c_str(), &file) != 0) return {};
  TemplateKey key;
  key.path = path;
  key.variant = variant;
  key.device = file.st_dev;
  key.inode = file.st_ino;
  key.size = std::uint64_t(file.st_size);
  key.modified_ns = nanoseconds_of(file.st_mtim);
  key.changed_ns = nanoseconds_of(file.st_ctim);
  key.stack_pages = settings.stack_pages;
  key.address_space_bytes = settings.address_space_bytes;
  key.guard = settings.guard;
  key.umip = settings.umip;
  return key;
}

[[noreturn]] void fail_template(const std::string& what, pid_t pid) {
  throw RunnerError(what + " (template pid " + std::to_string(pid) + "): " + std::strerror(errno));
}

int wait_for_stop(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, __WALL) < 0)
    if (errno != EINTR) fail_template("waitpid", pid);
  return status;
}

void single_step(pid_t pid) {
  if (::ptrace(PTRACE_SINGLESTEP, pid, nullptr, nullptr) != 0) fail_template("PTRACE_SINGLESTEP", pid);
}

constexpr std::uint64_t kSyscallWord = 0x050F;  // 0f 05, little-endian
constexpr long kCopyOptions = PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD;

// Forks the template by a clone call planted at its first instruction's
// word and single-stepped; the copy stops at once (its SIGSTOP, taken here)
// and its parent is the runner's process. The template is left as it was.
pid_t fork_template(const TemplateProcess& t, std::uint64_t site, std::uint64_t original) {
  poke_word(t.host, site, (original & ~std::uint64_t{0xFFFF}) | kSyscallWord);
  user_regs_struct regs = t.start;
  regs.rip = site;
  regs.orig_rax = ~0ull;
  regs.rax = SYS_clone;
  regs.rdi = CLONE_PARENT | SIGCHLD;
  regs.rsi = regs.rdx = regs.r10 = regs.r8 = 0;
  set_regs(t.host, regs);
  single_step(t.host);
  int status = wait_for_stop(t.host);
  pid_t copy = 0;
  if (WIFSTOPPED(status) && (status >> 8) == (SIGTRAP | (PTRACE_EVENT_FORK << 8))) {
    unsigned long message = 0;
    if (::ptrace(PTRACE_GETEVENTMSG, t.host, nullptr, &message) != 0) fail_template("PTRACE_GETEVENTMSG", t.host);
    copy = pid_t(message);
    single_step(t.host);  // to the end of the clone call
    status = wait_for_stop(t.host);
  }
  if (!WIFSTOPPED(status)) {
    if (copy > 0) kill_and_reap(copy);
    throw RunnerError("the template of pid " + std::to_string(t.host) + " ended (status " + std::to_string(status) +
                      ")");
  }
  poke_word(t.host, site, original);
  set_regs(t.host, t.start);
  if (copy <= 0) throw RunnerError("the template could not fork (" + std::to_string(-std::int64_t(get_regs(t.host).rax)) + ")");
  status = wait_for_stop(copy);
  if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGSTOP) {
    if (WIFSTOPPED(status)) kill_and_reap(copy);
    throw RunnerError("the copy of a template did not stop at its start (status " + std::to_string(status) + ")");
  }
  return copy;
}

// What a fresh start gives each process and fork does not copy.
void make_own(pid_t copy, const user_regs_struct& start, std::uint64_t site, std::uint64_t original) {
  try {
    poke_word(copy, site, original);
    if (::ptrace(PTRACE_SETOPTIONS, copy, nullptr, kCopyOptions) != 0) fail_template("PTRACE_SETOPTIONS", copy);
    auto call = [&](const char* what, std::uint64_t number, std::uint64_t a0, std::uint64_t a1) {
      if (host_syscall(copy, start, site, number, a0, a1, 0) != 0)
        throw RunnerError(std::string("the copy of a template: ") + what + " failed");
    };
    call("prctl PR_SET_PDEATHSIG", SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    // Its own group, set from here: the copy is the runner's child and has
    // not executed anything since its fork, which is when a parent may.
    if (::setpgid(copy, copy) != 0) fail_template("setpgid", copy);
    cpu_set_t cpus;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0 || ::sched_setaffinity(copy, sizeof cpus, &cpus) != 0)
      fail_template("sched_setaffinity", copy);
    set_regs(copy, start);
  } catch (...) {
    kill_and_reap(copy);
    throw;
  }
}

void end_template(const TemplateProcess& t) { kill_and_reap(t.host); }

}  // namespace

PreparedProcess start_prepared(const std::string& path, const ProgramSettings& settings, const std::string& variant,
                               const std::function<PreparedProcess()>& make) {
  TemplateKey key = template_key(path, settings, variant);
  if (key.path.empty()) return make();
  TemplateCache& cache = template_cache();
  for (;;) {
    auto it = cache.templates.find(key);
    const bool fresh = it == cache.templates.end();
    if (fresh) {
      if (cache.templates.size() >= kMaxTemplates) {
        auto oldest = cache.templates.begin();
        for (auto at = cache.templates.begin(); at != cache.templates.end(); ++at)
          if (at->second.used < oldest->second.used) oldest = at;
        end_template(oldest->second);
        cache.templates.erase(oldest);
      }
      PreparedProcess made = make();
      TemplateProcess t;
      t.host = made.host;
      t.platform = std::move(made.platform);
      try {
        t.start = get_regs(t.host);
        if (::ptrace(PTRACE_SETOPTIONS, t.host, nullptr, kCopyOptions | PTRACE_O_TRACEFORK) != 0)
          fail_template("PTRACE_SETOPTIONS", t.host);
      } catch (...) {
        kill_and_reap(t.host);
        throw;
      }
      it = cache.templates.emplace(key, std::move(t)).first;
    }
    TemplateProcess& t = it->second;
    t.used = ++cache.forks;
    const std::uint64_t site = t.start.rip & ~std::uint64_t{7};
    pid_t copy = 0;
    try {
      const std::uint64_t original = peek_word(t.host, site);
      copy = fork_template(t, site, original);
      make_own(copy, t.start, site, original);
      return PreparedProcess{copy, t.platform};
    } catch (const RunnerError&) {
      // A template ended from outside, or one the host no longer forks, is
      // made again once; a fresh one that fails is the start's failure.
      end_template(t);
      cache.templates.erase(it);
      if (fresh) throw;
    }
  }
}

void end_templates() {
  TemplateCache& cache = template_cache();
  for (auto& [key, t] : cache.templates) end_template(t);
  cache.templates.clear();
}

}  // namespace sim
