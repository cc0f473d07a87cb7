/*
 * Keeps a restart schedule for services that are indexed by ServiceId, each with a state, a due
 * time and a deque of its recent start times. The runner polls due or next_start_ms, calls started
 * before each launch, and calls ended when the run finishes. ended drops the starts that fall
 * outside the sliding window, then either gives up once the remaining count reaches max_starts or
 * sets the service back to waiting after a doubled back-off. Each accepted start and end adds a
 * line to log_, and a call made in the wrong state returns false or ignored and changes nothing.
 */
#include "model/supervisor.hpp"

#include <limits>
#include <sstream>
#include <utility>

namespace sim {

namespace {

// Gives the text of an end line; a killed end uses its own wording and falls back to "killed" when
// that is empty.
std::string describe(const ServiceEnd& end) {
  std::ostringstream text;
  switch (end.kind) {
    case ServiceEnd::Kind::exited:
      text << "exit status " << end.value;
      break;
    case ServiceEnd::Kind::page_fault:
      text << "page fault at 0x" << std::hex << end.value;
      break;
    case ServiceEnd::Kind::general_protection:
      text << "general-protection fault";
      break;
    case ServiceEnd::Kind::killed:
      text << (end.what.empty() ? std::string("killed") : end.what);
      break;
    case ServiceEnd::Kind::not_started:
      text << "could not be started";
      break;
  }
  return text.str();
}

// A start at start_ms is still inside the window at now_ms. A clock that
// went backwards keeps the start inside rather than wrapping.
bool within(u64 start_ms, u64 now_ms, u64 window_ms) {
  // With a window of 10000, a start at 9000 is still inside at 18999 (9999 < 10000) and outside at
  // 19000; the first test stops the unsigned subtraction from wrapping when now_ms is earlier than
  // the start.
  return now_ms < start_ms || now_ms - start_ms < window_ms;
}

// Clamps at the largest u64 instead of wrapping, so repeated doubling or a late due time stays
// huge rather than turning small.
u64 saturating_add(u64 a, u64 b) {
  return b > std::numeric_limits<u64>::max() - a ? std::numeric_limits<u64>::max() : a + b;
}

}  // namespace

Supervisor::Supervisor(SupervisorPolicy policy) : policy_(policy) {}

// The id is the index into services_; nothing is ever removed, so an id stays valid for the
// supervisor's lifetime.
Supervisor::ServiceId Supervisor::add(std::string name, u64 now_ms) {
  Service service;
  service.name = std::move(name);
  service.due_ms = now_ms;
  services_.push_back(std::move(service));
  return services_.size() - 1;
}

// Scans by index, so the ids come out in the order the services were added.
std::vector<Supervisor::ServiceId> Supervisor::due(u64 now_ms) const {
  std::vector<ServiceId> ids;
  for (ServiceId id = 0; id < services_.size(); ++id)
    if (services_[id].state == State::waiting && services_[id].due_ms <= now_ms) ids.push_back(id);
  return ids;
}

std::optional<u64> Supervisor::next_start_ms() const {
  std::optional<u64> earliest;
  for (const Service& service : services_)
    if (service.state == State::waiting && (!earliest || service.due_ms < *earliest))
      earliest = service.due_ms;
  return earliest;
}

// at() throws std::out_of_range for an id that was never returned by add.
bool Supervisor::started(ServiceId id, u64 now_ms) {
  Service& service = services_.at(id);
  if (service.state != State::waiting) return false;
  service.state = State::running;
  ++service.starts;
  service.recent_starts.push_back(now_ms);
  log_.push_back("start " + service.name + " #" + std::to_string(service.starts) + " at " +
                 std::to_string(now_ms) + "ms");
  return true;
}

Supervisor::Decision Supervisor::ended(ServiceId id, u64 now_ms, ServiceEnd end) {
  Service& service = services_.at(id);
  if (service.state != State::running) return Decision::ignored;

  auto& recent = service.recent_starts;
  while (!recent.empty() && !within(recent.front(), now_ms, policy_.window_ms)) recent.pop_front();
  // The count includes the start of the run that just ended, unless that start has aged out of the
  // window.
  const u64 starts_in_window = recent.size();

  std::string line = "end " + service.name + " #" + std::to_string(service.starts) + " at " +
                     std::to_string(now_ms) + "ms: " + describe(end);

  // With the default policy, the end of the fifth run started within 10 s gives up, whatever kind
  // of end it was.
  if (starts_in_window >= policy_.max_starts && !policy_.faults.never_gives_up) {  // fault: hook
    service.state = State::given_up;
    log_.push_back(std::move(line));
    log_.push_back("give-up " + service.name + " at " + std::to_string(now_ms) + "ms: " +
                   std::to_string(starts_in_window) + " starts within " +
                   std::to_string(policy_.window_ms) + "ms");
    return Decision::give_up;
  }

  // The run that just ended counts as one start even when it outlived the
  // window, so the back-off is never below the first step.
  u64 backoff = policy_.first_backoff_ms;
  // The back-off is first_backoff_ms times 2 to the power starts_in_window minus 1: with 3 starts
  // in the window it goes 100, 200, 400; with 0 or 1 it stays 100.
  for (u64 n = 1; n < starts_in_window; ++n) backoff = saturating_add(backoff, backoff);

  // Back to waiting, so due() returns the service once now_ms reaches due_ms.
  service.state = State::waiting;
  service.due_ms = saturating_add(now_ms, backoff);
  // fault: hook (the restart timer is never armed: due some thousands of years on)
  if (policy_.faults.never_restarts) service.due_ms = saturating_add(now_ms, u64{1} << 40);
  log_.push_back(std::move(line) + "; restart at " + std::to_string(service.due_ms) + "ms");
  return Decision::restart;
}

// Like started and ended, these accessors throw std::out_of_range for an unknown id.
const std::string& Supervisor::name(ServiceId id) const { return services_.at(id).name; }
Supervisor::State Supervisor::state(ServiceId id) const { return services_.at(id).state; }
u64 Supervisor::starts(ServiceId id) const { return services_.at(id).starts; }
u64 Supervisor::restart_at_ms(ServiceId id) const { return services_.at(id).due_ms; }

}  // namespace sim
