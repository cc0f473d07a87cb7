// The service supervisor at work in a system run. Every manifest entry with
// "service": true is a service: the system starts its first run at boot and
// reports it here; from then on, at every turn of the runner (its wake
// hook), the end of a running service is reported to the supervisor and the
// restarts that are due are started, each as a new process with the entry's
// profile and settings. The supervisor's clock is milliseconds of host time
// since boot, whatever rate the kernel's ticks run at.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "model/kernel.hpp"
#include "judge/manifest.hpp"
#include "model/supervisor.hpp"
#include "runner/runner.hpp"

namespace sim {

class ServiceRuns {
 public:
  ServiceRuns(const Manifest& manifest, Kernel& kernel, Runner& runner, std::string bin_dir, SteadyTime boot,
              SupervisorPolicy policy = {});

  bool is_service(std::size_t entry) const { return ids_.at(entry).has_value(); }

  // The system has made the first start of a service entry at boot: pid,
  // which has already ended when its image could not be started.
  void first_started(std::size_t entry, u64 pid);

  // Reports ends, starts due restarts; answers when to be asked again.
  std::optional<SteadyTime> turn(SteadyTime now);

  // Every run of the entry, first one first (only the first for a program
  // that is no service).
  const std::vector<u64>& runs(std::size_t entry) const { return runs_.at(entry); }

  // Whether what the expectation asks of the supervisor has come about (the
  // boot may not end before).
  bool settled(std::size_t entry, const Expectation& expect) const;

  // What the entry's later runs and its supervision did against the
  // expectation: one line per problem.
  std::vector<std::string> problems(std::size_t entry, const Expectation& expect);

  const std::vector<std::string>& log() const { return supervisor_.log(); }

 private:
  u64 ms_at(SteadyTime time) const;
  void start_run(std::size_t entry, u64 now_ms);

  const Manifest& manifest_;
  Kernel& kernel_;
  Runner& runner_;
  std::string bin_dir_;
  SteadyTime boot_;
  Supervisor supervisor_;
  std::vector<std::optional<Supervisor::ServiceId>> ids_;  // by entry
  std::vector<std::vector<u64>> runs_;                       // pids by entry
};

// How the supervisor sees a process's end.
ServiceEnd service_end(const End& end);

}  // namespace sim
