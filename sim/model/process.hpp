// A process of the kernel model: who it is, what it may do, what it wrote,
// and how it ended.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/profiles.hpp"
#include "model/result.hpp"

namespace sim {

// The profile a process was started with. Its kinds, rights and expiries
// live in the kernel's capability store (Kernel::caps), admitted from the
// profile; the profile itself still names the places a program may read.
struct Rights {
  Profile profile = Profile::ordinary;
  static Rights of(Profile profile) { return {profile}; }
};

// How a process ended. Faults are the program's own end, not an error of the
// kernel.
struct End {
  enum class Kind {
    running,     // not ended
    exited,      // exit call; status
    page_fault,  // address
    gp_fault,    // general-protection fault (privileged or prevented instruction)
    cpu_fault,   // another processor exception; what names it
    time_limit,  // the kernel ended it at its time limit
    stopped,     // still running when the run or boot ended
    killed,      // ended from outside the kernel; what says how
    not_started,  // its image could not be started; what says why
  };
  Kind kind = Kind::running;
  u64 value = 0;     // exit status or fault address
  std::string what;  // cpu_fault, killed and not_started only

  static End exited(u64 status) { return {Kind::exited, status, {}}; }
  static End page_fault(u64 address) { return {Kind::page_fault, address, {}}; }
  static End gp_fault() { return {Kind::gp_fault, 0, {}}; }
  static End not_started(std::string why) { return {Kind::not_started, 0, std::move(why)}; }

  // "exit 0", "page fault at 0x10", "general-protection fault",
  // "invalid-opcode fault", "killed at time limit", "still running", ...
  std::string describe() const;
  bool operator==(const End&) const = default;
};

// A call the process is blocked in, kept until the kernel can answer it.
struct PendingCall {
  u64 number = 0;
  std::array<u64, 3> args{};
};

struct Process {
  u64 pid = 0;
  u64 parent = 0;  // 0: started by the kernel or the harness
  std::string name;
  Rights rights;

  std::string console;        // every byte written, up to kMaxConsole; long lines cut
  u64 console_dropped = 0;    // bytes not kept: beyond kMaxConsole, or cut from long lines
  std::string partial_line;   // written but not yet ended by "\n"
  bool console_released = false;  // an ended child's console, let go to bound memory

  End end;
  bool reaped = false;  // its status has been collected by wait
  std::optional<PendingCall> blocked;

  u64 calls = 0;
  std::map<u64, u64> calls_by_number;
  // Its last message receive found nothing waiting: a yield that follows
  // comes from an idle poller.
  bool polled_empty = false;

  bool alive() const { return end.kind == End::Kind::running; }
};

// Console bytes kept per process; a program that writes without end cannot
// exhaust the host.
inline constexpr u64 kMaxConsole = u64{1} << 20;
// A line longer than this is kept cut, with kCutMark where the rest was.
inline constexpr u64 kMaxLine = 4096;
inline constexpr std::string_view kCutMark = "[line cut at 4096 bytes]";

}  // namespace sim
