// The trace of a call: its name and decoded arguments (text and records
// read from the caller's memory, by the shapes of calls.def), then its
// result and the bytes it stored.
#pragma once

#include <optional>
#include <string>

#include "model/memory.hpp"
#include "model/process.hpp"
#include "model/shapes.hpp"

namespace sim {

// Sees the calls the kernel answers; the trace and the call statistics are
// built on it outside the model. The kernel decodes a call into text only
// for an observer that wants it.
class CallObserver {
 public:
  enum class Step {
    answered,  // the result is known
    injected,  // a scenario row gave the result
    blocks,    // the caller waits; a woken step follows
    woken,     // the blocked call has its result now
    ended,     // the call ended its caller (exit)
  };
  virtual ~CallObserver() = default;
  // Whether the call's line is wanted; asked before the call is carried out.
  virtual bool wants_text(const Process& process, u64 number) = 0;
  // Bytes of a buffer shown in a line.
  virtual std::size_t string_limit() const { return 64; }
  // Before the call is carried out.
  virtual void begin(const Process& process, u64 number) = 0;
  // A step of the call; result is meaningful for answered, injected and
  // woken; text is the decoded line when it was wanted, else empty.
  virtual void step(const Process& process, u64 number, Step step, u64 result, const std::string& text) = 0;
  // A line about the process that is no call: its end.
  virtual void note(const Process& process, const std::string& text) = 0;
};

// "write(1, \"FLUTTER-START\\n\", 14)"; an unassigned number shows as
// "call_41(...)". Records are decoded ("{width=50, height=50, x=0, y=0,
// title=\"x\"}", "{address=10.0.2.2, port=7, payload=...}"), and so are kinds,
// masks of kinds and rights ("file_read|network", "grant|use"). Memory is
// read before the call is carried out.
std::string describe_call(u64 number, const Args& args, Memory& memory, std::size_t limit = 64);

// " = 14", " = -8 ERR_DENIED (the caller lacks the right)",
// " = 12 -> \"velmora 0.8\\n\"": the result and, for a successful call that
// fills a buffer, what it now holds (the interface, device and datagram
// records decoded); cap_check's kind by its name.
std::string describe_result(u64 number, const Args& args, u64 result, Memory& memory, std::size_t limit = 64);

// Bytes as a quoted C-style string, cut after `limit` bytes with "...":
// \n \r \t \" \\ by name, other bytes outside printable ASCII as \xNN.
std::string quoted(std::span<const std::uint8_t> bytes, std::size_t limit = 64);

// A result: a number, or an error as its number, name and meaning.
std::string describe_value(u64 value);

}  // namespace sim
