/*
 * Turns the kernel's begin and step reports into trace lines. begin records whether the call is
 * wanted and decodes its head, and step completes that head according to the kind of step. The
 * subclass decides which calls are wanted and receives the finished lines through call_step and
 * note.
 */
#include "trace/trace_lines.hpp"

#include "trace/call_text.hpp"

namespace sim {

void TraceLines::begin(const Process& process, u64 number, const Args& args, Memory& memory) {
  wanted_ = wants_text(process, number);
  head_.clear();
  // The arguments are decoded now, before the call changes the caller's memory.
  if (wanted_) head_ = describe_call(number, args, memory, string_limit());
  call_begins(process, number);
}

void TraceLines::step(const Process& process, u64 number, const Args& args, Step step, u64 result,
                      Memory& memory) {
  std::string text;
  switch (step) {
    case Step::answered:
      if (wanted_) text = head_ + describe_result(number, args, result, memory, string_limit());
      break;
    case Step::injected:
      if (wanted_) text = head_ + describe_result(number, args, result, memory, string_limit()) + " (injected)";
      break;
    case Step::blocks:
      if (wanted_) text = head_ + " blocks";
      break;
    case Step::ended:
      if (wanted_) text = head_;
      break;
    case Step::woken:
      // Long after its begin: the line is wanted, and decoded, afresh.
      if (wants_text(process, number))
        text = describe_call(number, args, memory, string_limit()) +
               describe_result(number, args, result, memory, string_limit()) + " (woken)";
      break;
  }
  // A blocked or ended step has no result yet, so it reports 0.
  call_step(process, number, step, step == Step::blocks || step == Step::ended ? 0 : result, text);
}

void TraceLines::ended(const Process& process) { note(process, "ended: " + process.end.describe()); }

}  // namespace sim
