// The service supervisor: the restart policy for services, and nothing else.
// Time is handed in (milliseconds); the runner asks which services are due,
// starts them, and reports each start and each end. A service that ended, by
// exit or fault alike, is started again after a back-off of 100 ms doubled
// for every other start within the last 10 s; once a run ends with 5 starts
// inside that window the supervisor gives up on it. Because the window
// slides, a service that fails rarely is restarted for ever, and its back-off
// falls back to 100 ms. Each start, end and give-up is one line of the
// supervisor's own log, never of a program's console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "model/result.hpp"

namespace sim {

// A faulty supervisor, for showing that the programs catch one; as
// constructed, the sound one (the hooks are marked "fault:").
struct SupervisorFaults {
  bool never_restarts = false;  // a service that ended is never started again
  bool never_gives_up = false;  // however often a service fails, it is restarted
  bool operator==(const SupervisorFaults&) const = default;
};

struct SupervisorPolicy {
  u64 first_backoff_ms = 100;  // doubled for every other start in the window
  u64 max_starts = 5;          // starts within the window that end in giving up
  u64 window_ms = 10000;       // a start counts while now - start < window_ms
  SupervisorFaults faults;
};

// How a service's run ended, as the kernel saw it.
struct ServiceEnd {
  enum class Kind { exited, page_fault, general_protection, killed, not_started };
  Kind kind;
  u64 value = 0;     // the exit status (exited) or the faulting address (page_fault)
  std::string what;  // how it was killed (another processor fault, a time limit)
};

class Supervisor {
 public:
  using ServiceId = std::size_t;
  enum class State { waiting, running, given_up };
  enum class Decision { restart, give_up, ignored };

  explicit Supervisor(SupervisorPolicy policy = {});

  // Takes a service under supervision; its first start is due at now_ms.
  ServiceId add(std::string name, u64 now_ms);

  // The waiting services whose start is due at now_ms, in the order added.
  std::vector<ServiceId> due(u64 now_ms) const;
  // The earliest start any waiting service is due at; nothing when none waits.
  std::optional<u64> next_start_ms() const;

  // The runner has started a waiting service (call it before trying, and
  // report a launch that failed as an end of kind not_started, so a missing
  // image is given up on like any other failing service). False, with
  // nothing recorded, when the service was not waiting.
  bool started(ServiceId id, u64 now_ms);

  // A running service's run has ended: schedules its restart or gives up.
  // `ignored`, with nothing recorded, when the service was not running.
  Decision ended(ServiceId id, u64 now_ms, ServiceEnd end);

  const std::string& name(ServiceId id) const;
  State state(ServiceId id) const;
  u64 starts(ServiceId id) const;  // every start since it was added
  u64 restart_at_ms(ServiceId id) const;  // meaningful while waiting

  // One line per event, without a line feed.
  const std::vector<std::string>& log() const { return log_; }

 private:
  struct Service {
    std::string name;
    State state = State::waiting;
    u64 due_ms = 0;
    u64 starts = 0;
    std::deque<u64> recent_starts;  // start times, oldest first
  };

  SupervisorPolicy policy_;
  std::vector<Service> services_;
  std::vector<std::string> log_;
};

}  // namespace sim
