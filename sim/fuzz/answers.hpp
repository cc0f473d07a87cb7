// Kernel-answer fuzzing on the real kernel model. The FuzzAnswerer sits in
// front of the kernel's handlers for one process, the fuzzed program, and
// decides call by call: let the kernel answer (it returns nothing and the
// handler runs, on the run's own store, channels, network, capabilities and
// clock), or perturb the answer. Calls of every other process (a peer, a
// spawned child) always go to the kernel.
//
// Each run draws from its own generator, seeded from (seed, program, run),
// so a run of a program alone replays exactly: the clock is a manual one
// that the answerer moves, capability handles come from a generator of the
// same seed, and a program is deterministic given its answers.
//
// Per run it draws:
//   - kindness: the probability that a call gets the kernel's answer. Runs
//     with 1.0 follow the real kernel all the way; runs with 0 get nothing
//     but perturbations; most runs lie between and reach some middle step.
//   - refusals: in a "refusals first" run every call that needs a
//     capability kind answers ERR_DENIED where it would get the kernel's
//     answer (as if the profile held no kind at all); in a "store changes
//     refused" run only fs_write and fs_delete do (the no-write profile).
//   - the clock: where it starts (now and then close to 2^64) and how far
//     it moves at each call of the fuzzed program.
//   - the data folder: whether /data/user-note is there, intact or damaged.
// A perturbed answer is one of
//   - an error code (-1 to -16, the named ones more often),
//   - 0, a small count, the capacity of the call's buffer and one more, a
//     huge value (2^63, 2^32, ...) or any value, for a call that fills a
//     buffer with random bytes there or not;
//   - for a call that only reads kernel state (fs_read, fs_list, cap_list,
//     net_info, net_resolve): the kernel's bytes with a wrong count, or the
//     kernel's count over random bytes.
// write is always carried out (the transcript is what the program wrote);
// only its result is perturbed: no caller reads it, so any value must be
// harmless. exit always goes to the kernel. After `call_budget` calls (at
// the next call between lines) the fuzzed program is ended as "stopped",
// as a service or a poll without end would be.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "model/clock.hpp"
#include "model/kernel.hpp"

namespace sim::fuzz {

class FuzzAnswerer : public Answerer {
 public:
  // The clock is the run's kernel clock; it is set to the drawn start.
  FuzzAnswerer(u64 seed, const std::string& program, u64 run, u64 call_budget, ManualClock& clock);

  // The fuzzed process; calls of any other go to the kernel untouched.
  void set_target(u64 pid) { target_ = pid; }
  // Each perturbation is noted here, right before the kernel traces the call.
  void set_log(std::ostream* log) { log_ = log; }

  std::optional<Answer> answer(CallContext& context, u64 number) override;
  void answered(CallContext& context, u64 number, const Answer& answer) override;

  // The per-run parameters, for the finding report.
  std::string describe() const;
  // What /data/user-note holds when the run starts; nothing: no such file.
  const std::optional<std::string>& user_note() const { return user_note_; }
  // Capability handles for the run's kernel: drawn from the run's seed.
  Caps::RandomSource handle_source() const;
  // Every answer the fuzzed program got at once, as scenario rows (program,
  // call, nth, result and bytes) in call order: a scenario that replays the
  // run as the program saw it, whatever the replaying kernel's clock, store
  // and handles. A perturbed answer replaces the kernel's; the kernel's own
  // answers and perturbed write results are carried out (the console is
  // written, a file stored, a child started) and then answered as recorded.
  // A call that blocked (wait) is left to the kernel.
  const std::vector<Injection>& answers() const { return answers_; }
  // Calls the fuzzed program made, exit included.
  u64 calls_seen() const {
    u64 seen = 0;
    for (const auto& [number, count] : calls_by_number_) seen += count;
    return seen;
  }

 private:
  Answer perturb(CallContext& context, u64 number, Injection& row);
  u64 generic(u64 number, const Args& args);
  u64 error_code();
  std::vector<std::uint8_t> noise();
  void note(const std::string& what);
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  u64 below(u64 n) { return std::uniform_int_distribution<u64>(0, n - 1)(rng_); }

  std::mt19937_64 rng_;
  u64 seed_;
  std::string program_;
  u64 call_budget_;
  ManualClock& clock_;
  u64 target_ = 0;
  std::ostream* log_ = nullptr;
  u64 calls_ = 0;
  double kindness_;
  enum class Refusals { none, changes, all } refusals_;
  u64 clock_step_;  // the clock moves by 0 to this at each call
  std::optional<std::string> user_note_;
  std::map<u64, u64> calls_by_number_;  // counted as the scenario counts them
  std::vector<Injection> answers_;
};

// The stable per-run seed: a mix of the run seed, the program and the run.
u64 run_seed(u64 seed, const std::string& program, u64 run);

}  // namespace sim::fuzz
