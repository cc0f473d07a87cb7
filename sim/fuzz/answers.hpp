// Kernel-answer fuzzing: an Answerer that replaces the kernel's answer to
// every call but exit with a seeded random choice among plausible results.
//
// Each run draws from its own generator, seeded from (seed, program, run),
// so a run replays exactly: a program is deterministic given the answers it
// gets. An answer is one of
//   - an error code (-1 to -16, the four named ones more often),
//   - 0, a small count, the capacity of the call's buffer and one more,
//     a huge value (the largest success value, 2^63, 2^32, ...),
//   - the answer a sound kernel would give (a small model of the store,
//     the channels and the network of the default system), sometimes with
//     refusal preferred for the whole run;
// and a call that fills a buffer gets random bytes or the expected bytes.
// How often the sound answer is picked ("kindness") is drawn per run, so
// some runs reach a program's last step and others fail early.
//
// write is carried out (the transcript is what the programs wrote) but its
// result is fuzzed: no caller reads it, so any value must be harmless.
// exit stays real. After `call_budget` calls (at the next call between
// lines) the process is ended as
// "stopped", as a service or a poll without end would be.
#pragma once

#include <map>
#include <random>
#include <string>
#include <vector>

#include "model/kernel.hpp"

namespace sim::fuzz {

class FuzzAnswerer : public Answerer {
 public:
  FuzzAnswerer(u64 seed, const std::string& program, u64 run, u64 call_budget);

  std::optional<Answer> answer(CallContext& context, u64 number) override;

  // One line per answered call: "fs_read(\"/etc/version\", ...) = 12 -> ...".
  const std::vector<std::string>& log() const { return log_; }
  // The per-run parameters, for the finding report.
  std::string describe() const;

 private:
  struct Choice {
    u64 value = 0;
    std::optional<std::vector<std::uint8_t>> bytes;
  };

  Choice pick(u64 number, const Args& args, Memory& memory);
  void keep(u64 number, const Args& args, Memory& memory);
  std::vector<Choice> sound(u64 number, const Args& args, Memory& memory);
  u64 generic(u64 number, const Args& args);
  u64 error_code();
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  u64 below(u64 n) { return std::uniform_int_distribution<u64>(0, n - 1)(rng_); }

  std::mt19937_64 rng_;
  u64 call_budget_;
  u64 calls_ = 0;
  double kindness_;     // probability of the sound answer
  // Whether refusal is the sound answer wherever it is one, for every call
  // or for changes of the store only.
  enum class Refusals { none, changes, all } refusals_;
  u64 revoked_ = 0;     // capability kinds given up, as a mask
  u64 uptime_ = 0;      // the clock moves forward only, in small steps
  std::map<std::string, std::vector<std::uint8_t>> files_;  // the store's /data and /etc
  std::vector<std::string> log_;
};

// The stable per-run seed: a mix of the run seed, the program and the run.
u64 run_seed(u64 seed, const std::string& program, u64 run);

}  // namespace sim::fuzz
