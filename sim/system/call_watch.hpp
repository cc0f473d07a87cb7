// What velmora-sim makes of the kernel's calls: the trace (filtered by
// program and call, with timestamps and per-call durations, to any stream)
// and the per-call figures of --stats. The kernel model only reports calls
// (CallObserver) and the trace lines are decoded from its reports
// (TraceLines); choosing, stamping and counting happen here.
#pragma once

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "trace/trace_lines.hpp"

namespace sim {

struct TraceSettings {
  std::ostream* out = nullptr;  // nothing: no trace, figures only
  // Names to show; "!name" hides one. No included name: every one but the
  // hidden. Calls may also name "polls": yield_now and the receives that
  // found nothing.
  std::vector<std::string> programs;
  std::vector<std::string> calls;
  enum class Time { none, relative, absolute } time = Time::none;
  bool durations = false;  // " <0.000012>": seconds the kernel took to answer
  std::size_t string_limit = 64;
};

// The names a call filter accepts: the call names and "polls". Throws
// std::invalid_argument naming the first that is none.
void check_call_filter(const std::vector<std::string>& names);

// One call's figures in one process.
struct CallFigures {
  u64 count = 0;
  u64 errors = 0;
  double seconds = 0;  // the kernel's time answering, woken calls from their start
};

class CallWatch : public TraceLines {
 public:
  explicit CallWatch(TraceSettings settings);

  // Figures by pid, then by call number.
  const std::map<u64, std::map<u64, CallFigures>>& figures() const { return figures_; }

 private:
  bool wants_text(const Process& process, u64 number) override;
  std::size_t string_limit() const override { return settings_.string_limit; }
  void call_begins(const Process& process, u64 number) override;
  void call_step(const Process& process, u64 number, Step step, u64 result, const std::string& text) override;
  void note(const Process& process, const std::string& text) override;

  bool program_shown(const std::string& name) const;
  bool call_shown(u64 number) const;
  void write(const Process& process, const std::string& text, const std::string& suffix);

  TraceSettings settings_;
  bool hide_polls_ = false;
  bool only_polls_ = false;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::map<u64, std::chrono::steady_clock::time_point> begun_;  // by pid
  std::map<u64, std::map<u64, CallFigures>> figures_;
};

}  // namespace sim
