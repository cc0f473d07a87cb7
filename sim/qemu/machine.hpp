// One QEMU and the stub in it: started with the guest's RAM in a
// shared-memory file that velmora-sim maps too (guest_ram.hpp), the stub
// as its multiboot kernel, a doorbell (an isa-debugcon port whose bytes
// arrive on a pipe) and a wake-up (bytes on a socket into a serial port,
// whose interrupt ends the stub's halt). Everything else passes through
// the hand-off page (protocol.hpp).
//
// A watchdog on this side: QEMU's end is seen at once (the doorbell's
// pipe closes and its pidfd turns readable), and a machine whose timer has
// not ticked for kHangLimit while the host waits on it is killed. Either
// way the machine throws MachineFailure from then on; velmora-sim never
// waits on a machine that cannot answer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/contention.hpp"
#include "platform/errors.hpp"
#include "qemu/guest_ram.hpp"
#include "qemu/protocol.hpp"

namespace sim::qemu {

using SteadyTime = std::chrono::steady_clock::time_point;

// The machine is gone or cannot be started: every program in it ends.
class MachineFailure : public RunnerError {
  using RunnerError::RunnerError;
};

// What the stub reported.
struct StubEvent {
  Event kind = kNoEvent;
  std::uint32_t vector = 0;
  std::uint64_t error_code = 0;
  std::uint64_t cr2 = 0;
  std::uint64_t fault_rip = 0;
};

class Machine {
 public:
  // The longest the stub may take from QEMU's start to its ready.
  static constexpr std::chrono::seconds kStartLimit{30};
  // The longest the machine's timer may stay silent while the host waits.
  static constexpr std::chrono::seconds kHangLimit{10};
  // The longest a host asleep on the doorbell goes without looking at the
  // page itself, in case the stub missed that it sleeps.
  static constexpr std::chrono::milliseconds kMissedRing{1};

  // Starts qemu (the path of qemu-system-x86_64) with ram_bytes of RAM and
  // waits until the stub is ready; throws MachineFailure.
  Machine(const std::string& qemu, std::uint64_t ram_bytes,
          std::chrono::milliseconds hang_limit = kHangLimit);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  GuestRam& ram() { return ram_; }
  // The page, shared with the stub: its registers are the running
  // program's between an event and the next command.
  HandOff& page() { return *page_; }
  std::uint64_t kernel_pml4e() const { return kernel_pml4e_; }
  double start_seconds() const { return start_seconds_; }

  // Enters the program whose registers are in page().regs: its table's
  // root, its flags and how many ticks it may run before it is preempted
  // (0: never).
  void run(std::uint64_t cr3, std::uint32_t run_flags, std::uint32_t slice_ticks);
  // Has the stub rewrite the pages (kRewrite) and waits until it has.
  void rewrite(std::span<const std::uint64_t> pages);
  // Asks that the running program be preempted at the next tick.
  void want_control();
  // The next event; nothing when `until` passes first. Throws
  // MachineFailure when the machine is gone or hangs.
  std::optional<StubEvent> wait(std::optional<SteadyTime> until);
  // Kills QEMU; every later wait throws.
  void kill();
  // Neither failed nor gone.
  bool alive();
  pid_t pid() const { return qemu_; }
  const std::string& qemu() const { return qemu_path_; }

 private:
  void start(SteadyTime began);
  void command();
  void close_all();
  StubEvent take_event();
  void watch(SteadyTime now);
  void judge_spinning(SteadyTime now);
  bool spinning_pays_now();
  [[noreturn]] void ended();
  [[noreturn]] void fail(std::string why);
  std::string qemu_said();
  void drain_doorbell();

  std::string qemu_path_;
  GuestRam ram_;
  HandOff* page_ = nullptr;
  std::chrono::milliseconds hang_limit_;
  pid_t qemu_ = 0;
  int pidfd_ = -1;
  int doorbell_ = -1;   // the pipe's read end
  int wake_ = -1;       // the wake-up socket, host end
  int messages_ = -1;   // QEMU's stderr
  std::uint64_t events_seen_ = 0;
  std::uint64_t kernel_pml4e_ = 0;
  std::uint64_t last_ticks_ = 0;
  SteadyTime last_tick_seen_{};
  SteadyTime watched_{};
  LoadProbe load_;
  SteadyTime judged_{};         // when spinning was last judged
  bool spinning_ = false;       // spinning pays: QEMU and the host each have a CPU
  double start_seconds_ = 0;
  bool started_ = false;  // the stub is ready: its timer ticks
  std::string failure_;
};

}  // namespace sim::qemu
