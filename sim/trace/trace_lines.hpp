// The trace's lines from the kernel's reports of calls. A call's line is
// decoded only when the trace wants it: its arguments as the call begins
// (what the caller passed), its result once known (what the call stored),
// marked " (injected)" when a scenario row answered, " blocks" while it
// waits and " (woken)" when the wait ends; a call that ended its caller
// shows no result. An end of a process is a note "ended: <how>".
#pragma once

#include <cstddef>
#include <string>

#include "model/call_observer.hpp"

namespace sim {

class TraceLines : public CallObserver {
 public:
  void begin(const Process& process, u64 number, const Args& args, Memory& memory) final;
  void step(const Process& process, u64 number, const Args& args, Step step, u64 result, Memory& memory) final;
  void ended(const Process& process) final;

 protected:
  // Whether the call's line is wanted; asked as it begins, and again when a
  // blocked call wakes.
  virtual bool wants_text(const Process& process, u64 number) = 0;
  // Bytes of a buffer shown in a line.
  virtual std::size_t string_limit() const { return 64; }
  // Every call as it begins, its line wanted or not.
  virtual void call_begins(const Process& process, u64 number) = 0;
  // Every step; text is the line when it was wanted, else empty.
  virtual void call_step(const Process& process, u64 number, Step step, u64 result, const std::string& text) = 0;
  // A line about the process that is no call: its end.
  virtual void note(const Process& process, const std::string& text) = 0;

 private:
  // The line so far of the call under way (calls do not nest).
  bool wanted_ = false;
  std::string head_;
};

}  // namespace sim
