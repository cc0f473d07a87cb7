#include "qemu/machine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "qemu/stub_image.hpp"

namespace sim::qemu {

namespace {

// The descriptors QEMU is handed, by number, and named on its command line
// as /proc/self/fd/N: the RAM, the stub and the doorbell's write end. Its
// standard input is one end of the wake-up socket.
constexpr int kRamFd = 3, kStubFd = 4, kDoorbellFd = 5;

// How long the host looks at the page before it sleeps on the doorbell,
// while spinning pays; and how often that is judged.
constexpr std::chrono::microseconds kSpin{30};
constexpr std::chrono::milliseconds kJudgeEvery{10};
// How often a waiting host looks at the machine's timer.
constexpr std::chrono::milliseconds kWatchPeriod{200};

[[noreturn]] void host_failure(const std::string& what) {
  throw MachineFailure(what + ": " + std::strerror(errno));
}

struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The small firmware QEMU ships beside its default one: it reaches the
// multiboot loader sooner (to the stub's ready: 0.40 s against 0.55 s on a
// loaded machine). Nothing when it is missing.
std::optional<std::string> small_firmware(const std::string& qemu) {
  const std::filesystem::path beside = std::filesystem::path(qemu).parent_path().parent_path() / "share/qemu/qboot.rom";
  std::error_code ignored;
  if (std::filesystem::is_regular_file(beside, ignored)) return beside.string();
  return std::nullopt;
}

std::vector<std::string> qemu_arguments(const std::string& qemu, std::uint64_t ram_bytes) {
  const std::string mib = std::to_string(ram_bytes >> 20) + "M";
  const auto fd = [](int n) { return "/proc/self/fd/" + std::to_string(n); };
  std::vector<std::string> arguments{qemu,
          "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
          "-machine", "pc,accel=tcg,memory-backend=ram",
          "-cpu", "max", "-smp", "1", "-m", mib,
          "-object", "memory-backend-file,id=ram,size=" + mib + ",mem-path=" + fd(kRamFd) + ",share=on",
          "-kernel", fd(kStubFd),
          "-chardev", "file,id=doorbell,path=" + fd(kDoorbellFd),
          "-device", "isa-debugcon,iobase=" + std::to_string(DOORBELL_PORT) + ",chardev=doorbell",
          "-chardev", "stdio,id=wake,signal=off",
          "-device",
          "isa-serial,chardev=wake,iobase=" + std::to_string(WAKE_PORT) + ",irq=" + std::to_string(WAKE_IRQ)};
  if (std::optional<std::string> firmware = small_firmware(qemu)) {
    arguments.push_back("-bios");
    arguments.push_back(*firmware);
  }
  return arguments;
}

// A memfd holding the stub's image.
int stub_file() {
  Fd file(memfd_create("velmora-stub", MFD_CLOEXEC));
  if (file.fd < 0) host_failure("memfd_create for the stub");
  std::span<const std::uint8_t> image = stub_image();
  std::size_t written = 0;
  while (written < image.size()) {
    ssize_t n = write(file.fd, image.data() + written, image.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) host_failure("writing the stub");
    written += std::size_t(n);
  }
  return file.release();
}

}  // namespace

Machine::Machine(const std::string& qemu, std::uint64_t ram_bytes, std::chrono::milliseconds hang_limit)
    : qemu_path_(qemu), ram_(ram_bytes), hang_limit_(hang_limit) {
  const SteadyTime began = std::chrono::steady_clock::now();
  std::span<std::uint8_t> page = ram_.view(kHandOffPhys, kGuestPage);
  if (page.empty()) throw MachineFailure("guest RAM too small for the hand-off page");
  page_ = reinterpret_cast<HandOff*>(page.data());

  Fd stub(stub_file());
  int bell[2], wake[2], errors[2];
  if (pipe2(bell, O_CLOEXEC) != 0) host_failure("pipe for the doorbell");
  Fd bell_read(bell[0]), bell_write(bell[1]);
  // A socket, not a pipe: a wake-up sent to a QEMU that has just died must
  // fail with EPIPE, not raise SIGPIPE in velmora-sim.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wake) != 0) host_failure("socket for the wake-up");
  Fd wake_read(wake[0]), wake_write(wake[1]);
  if (pipe2(errors, O_CLOEXEC) != 0) host_failure("pipe for QEMU's messages");
  Fd errors_read(errors[0]), errors_write(errors[1]);
  Fd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.fd < 0) host_failure("/dev/null");

  // Everything the child needs is made before the fork: a process with
  // threads may only make async-signal-safe calls between fork and exec.
  std::vector<std::string> arguments = qemu_arguments(qemu, ram_bytes);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  char* empty_environment[] = {nullptr};
  const pid_t parent = getpid();
  const int ram_fd = ram_.fd();

  pid_t child = fork();
  if (child < 0) host_failure("fork of QEMU");
  if (child == 0) {
    // QEMU dies with velmora-sim, whatever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // Each to its number from a copy above them all, so that no dup2
    // overwrites another's source (with a standard stream closed, any of
    // them may be 0, 1 or 2).
    const int sources[] = {wake_read.fd, null.fd, errors_write.fd, ram_fd, stub.fd, bell_write.fd};
    const int targets[] = {0, 1, 2, kRamFd, kStubFd, kDoorbellFd};
    int moved[6];
    for (int i = 0; i < 6; ++i)
      if ((moved[i] = fcntl(sources[i], F_DUPFD_CLOEXEC, 10)) < 0) _exit(127);
    for (int i = 0; i < 6; ++i)
      if (dup2(moved[i], targets[i]) < 0) _exit(127);
    execve(argv[0], argv.data(), empty_environment);
    _exit(127);
  }
  qemu_ = child;
  pidfd_ = int(syscall(SYS_pidfd_open, child, 0));
  if (pidfd_ < 0) {
    close_all();
    host_failure("pidfd_open of QEMU");
  }
  doorbell_ = bell_read.release();
  wake_ = wake_write.release();
  messages_ = errors_read.release();
  fcntl(doorbell_, F_SETFL, O_NONBLOCK);
  fcntl(wake_, F_SETFL, O_NONBLOCK);
  fcntl(messages_, F_SETFL, O_NONBLOCK);
  // Only QEMU holds the write end now: its end closes the pipe.
  close(bell_write.release());
  try {
    start(began);
  } catch (...) {
    close_all();
    throw;
  }
}

void Machine::start(SteadyTime began) {
  std::optional<StubEvent> ready = wait(began + kStartLimit);
  if (!ready) fail("the stub did not start within " + std::to_string(kStartLimit.count()) + " s");
  if (ready->kind != kReady) fail("the stub's first word was no ready (event " + std::to_string(ready->kind) + ")");
  if (!(page_->features & kHasUmip)) fail("the emulated CPU offers no user-mode instruction prevention");
  kernel_pml4e_ = page_->kernel_pml4e;
  if ((kernel_pml4e_ & kPteUser) || !(kernel_pml4e_ & kPtePresent))
    fail("the stub's top-level entry is not a present kernel-only one");
  start_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  started_ = true;
}

Machine::~Machine() { close_all(); }

void Machine::close_all() {
  kill();
  for (int* fd : {&pidfd_, &doorbell_, &wake_, &messages_})
    if (*fd >= 0) close(std::exchange(*fd, -1));
}

void Machine::kill() {
  if (qemu_ <= 0) return;
  ::kill(qemu_, SIGKILL);
  while (waitpid(qemu_, nullptr, 0) < 0 && errno == EINTR) {
  }
  qemu_ = 0;
}

bool Machine::alive() {
  if (!failure_.empty() || qemu_ <= 0) return false;
  pollfd gone{pidfd_, POLLIN, 0};
  return poll(&gone, 1, 0) == 0;
}

void Machine::run(std::uint64_t cr3, std::uint32_t run_flags, std::uint32_t slice_ticks) {
  HandOff& h = *page_;
  h.command = kRun;
  h.cr3 = cr3;
  h.run_flags = run_flags;
  h.slice_ticks = slice_ticks;
  __atomic_store_n(&h.want_control, 0u, __ATOMIC_RELAXED);
  command();
}

// Bumps command_seq, and wakes a halted stub.
void Machine::command() {
  HandOff& h = *page_;
  __atomic_store_n(&h.command_seq, h.command_seq + 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&h.stub_halts, __ATOMIC_SEQ_CST)) {
    // A full socket already holds a wake-up; a dead QEMU is the watchdog's.
    const char byte = 0;
    [[maybe_unused]] ssize_t sent = send(wake_, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

void Machine::rewrite(std::span<const std::uint64_t> pages) {
  HandOff& h = *page_;
  while (!pages.empty()) {
    const std::size_t count = std::min<std::size_t>(pages.size(), kMaxRewrite);
    std::copy_n(pages.begin(), count, h.rewrite);
    h.rewrite_count = std::uint32_t(count);
    h.command = kRewrite;
    command();
    std::optional<StubEvent> done = wait(std::nullopt);
    if (!done || done->kind != kRewritten)
      fail("the stub answered a rewrite with event " + std::to_string(done ? std::uint32_t(done->kind) : 0u));
    pages = pages.subspan(count);
  }
}

void Machine::want_control() { __atomic_store_n(&page_->want_control, 1u, __ATOMIC_RELEASE); }

StubEvent Machine::take_event() {
  const HandOff& h = *page_;
  events_seen_ = h.event_seq;
  return StubEvent{Event(h.event), h.vector, h.error_code, h.cr2, h.fault_rip};
}

void Machine::drain_doorbell() {
  char bytes[4096];
  while (read(doorbell_, bytes, sizeof bytes) > 0) {
  }
}

std::optional<StubEvent> Machine::wait(std::optional<SteadyTime> until) {
  if (!failure_.empty()) throw MachineFailure(failure_);
  HandOff& h = *page_;
  const auto arrived = [&] { return __atomic_load_n(&h.event_seq, __ATOMIC_SEQ_CST) != events_seen_; };
  const SteadyTime began = std::chrono::steady_clock::now();
  judge_spinning(began);
  const SteadyTime spin_end = began + kSpin;
  for (unsigned round = 0; spinning_; ++round) {
    if (arrived()) return take_event();
    if ((round & 15) == 15 && std::chrono::steady_clock::now() >= spin_end) break;
    __builtin_ia32_pause();
  }
  struct Awake {
    HandOff& h;
    explicit Awake(HandOff& page) : h(page) { __atomic_store_n(&h.host_sleeps, 1u, __ATOMIC_SEQ_CST); }
    ~Awake() { __atomic_store_n(&h.host_sleeps, 0u, __ATOMIC_RELAXED); }
  } asleep(h);
  for (;;) {
    if (arrived()) return take_event();
    SteadyTime now = std::chrono::steady_clock::now();
    if (now - watched_ >= kWatchPeriod) watch(now);
    if (until && now >= *until) return std::nullopt;
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kMissedRing);
    if (until) timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(*until - now));
    pollfd fds[2] = {{doorbell_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    int ready = poll(fds, 2, int(timeout.count()));
    if (ready < 0 && errno != EINTR) host_failure("poll on the doorbell");
    if (ready > 0 && fds[0].revents & POLLIN) drain_doorbell();
    if (ready > 0 && (fds[1].revents || (fds[0].revents & (POLLHUP | POLLERR)))) {
      if (arrived()) return take_event();
      ended();
    }
  }
}

// Whether the host and the stub spin for each other, judged every
// kJudgeEvery from the host's runnable tasks: QEMU's threads and this one
// are ours, and the host and QEMU's CPU must each find a CPU beside
// everybody else's (in one of two samples running, so that a task passing
// by does not count).
void Machine::judge_spinning(SteadyTime now) {
  if (now - judged_ < kJudgeEvery) return;
  judged_ = now;
  spinning_ = spinning_pays_now() || spinning_pays_now();
  __atomic_store_n(&page_->may_spin, spinning_ ? 1u : 0u, __ATOMIC_RELAXED);
}

bool Machine::spinning_pays_now() {
  std::optional<unsigned> host = load_.runnable();
  if (!host) return false;
  unsigned ours = 1;  // this thread, reading
  const std::string tasks = "/proc/" + std::to_string(qemu_) + "/task";
  if (DIR* dir = opendir(tasks.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      if (TaskProbe(std::atoi(entry->d_name)).runnable().value_or(false)) ++ours;
    }
    closedir(dir);
  }
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return false;
  // The host and the emulated CPU, as they would run spinning.
  return spinning_pays(*host, ours, 2, unsigned(CPU_COUNT(&cpus)));
}

// The timer's ticks, looked at now and then: a machine whose timer stands
// still while the host waits on it has hung.
void Machine::watch(SteadyTime now) {
  watched_ = now;
  const std::uint64_t ticks = __atomic_load_n(&page_->ticks, __ATOMIC_RELAXED);
  if (ticks != last_ticks_ || !started_) {
    last_ticks_ = ticks;
    last_tick_seen_ = now;
  } else if (now - last_tick_seen_ >= hang_limit_) {
    fail("the virtual machine stopped answering (no timer tick for " + std::to_string(hang_limit_.count()) +
         " ms)");
  }
}

void Machine::ended() {
  int status = 0;
  std::string how = "QEMU ended";
  // The doorbell's pipe closes while QEMU is still on its way out.
  pollfd gone{pidfd_, POLLIN, 0};
  poll(&gone, 1, 2000);
  if (waitpid(qemu_, &status, WNOHANG) == qemu_) {
    qemu_ = 0;
    if (WIFEXITED(status)) how += " with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) how += " by signal " + std::to_string(WTERMSIG(status));
  }
  fail(how);
}

std::string Machine::qemu_said() {
  std::string said;
  char bytes[1024];
  ssize_t n;
  while (said.size() < 4096 && (n = read(messages_, bytes, sizeof bytes)) > 0) said.append(bytes, std::size_t(n));
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  if (std::size_t line = said.rfind('\n'); line != std::string::npos) said = said.substr(line + 1);
  return said;
}

void Machine::fail(std::string why) {
  kill();
  if (std::string said = qemu_said(); !said.empty()) why += " (QEMU: " + said + ")";
  failure_ = why;
  throw MachineFailure(why);
}

}  // namespace sim::qemu
