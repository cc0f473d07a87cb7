/*
 * Filters, stamps and counts the kernel model's call reports for the trace and for --stats. The
 * name lists of TraceSettings go through passes() for programs and calls, while "polls" and
 * "!polls" are read once in the constructor into two flags. A call's figures are counted at each
 * of its steps but a blocking one, timed from the call_begins of the same pid. Text is asked for
 * through wants_text before the result is known, then kept or dropped in call_step once the result
 * shows whether the call was a poll. Lines reach the stream only through write().
 */
#include "system/call_watch.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "model/calls.hpp"
#include "model/console.hpp"

namespace sim {

namespace {

// A pseudo-name in the call list rather than a call; check_call_filter lets it through, and the
// constructor turns it into hide_polls_ or only_polls_.
constexpr std::string_view kPolls = "polls";

// Whether a name list lets `name` through: hidden by "!name", else shown
// when the list includes nothing or includes it.
bool passes(const std::vector<std::string>& list, std::string_view name) {
  // Any "!name" match hides at once, whatever else is listed. With {"a", "!b"}, "b" and "c" are
  // refused and "a" passes; with only {"!b"}, "c" passes because nothing is included; an empty
  // list passes every name.
  bool includes = false, included = false;
  for (const std::string& entry : list) {
    if (entry.starts_with("!")) {
      if (std::string_view(entry).substr(1) == name) return false;
    } else {
      includes = true;
      included = included || entry == name;
    }
  }
  return !includes || included;
}

bool is_poll(u64 number, u64 result) {
  // yield_now is a poll whatever it returns; a receive is one only when it answered ERR_TIMED_OUT,
  // that is, found nothing.
  if (number == static_cast<u64>(Call::yield_now)) return true;
  bool receive = number == static_cast<u64>(Call::msg_recv) || number == static_cast<u64>(Call::udp_recv);
  return receive && result == ERR_TIMED_OUT;
}

}  // namespace

void check_call_filter(const std::vector<std::string>& names) {
  // Taken by value so that stripping the "!" leaves the caller's list as it was; only one "!" is
  // stripped.
  for (std::string name : names) {
    if (name.starts_with("!")) name.erase(0, 1);
    if (name == kPolls) continue;
    bool known = false;
    for (const CallInfo& info : all_calls()) known = known || info.name == name;
    if (!known) throw std::invalid_argument(name);
  }
}

CallWatch::CallWatch(TraceSettings settings) : settings_(std::move(settings)) {
  for (const std::string& entry : settings_.calls) {
    // An entry of "polls" also counts as an included name in passes(), so a list of just "polls"
    // shows no call by name; polls then get through by only_polls_ alone.
    hide_polls_ = hide_polls_ || entry == "!polls";
    only_polls_ = only_polls_ || entry == "polls";
  }
}

bool CallWatch::program_shown(const std::string& name) const { return passes(settings_.programs, name); }

bool CallWatch::call_shown(u64 number) const {
  auto info = call_info(number);
  return passes(settings_.calls, info ? std::string(info->name) : "call_" + std::to_string(number));
}

// Before its result is known, a call that may turn out a poll is wanted
// when polls are.
static bool may_poll(u64 number) {
  return number == static_cast<u64>(Call::yield_now) || number == static_cast<u64>(Call::msg_recv) ||
         number == static_cast<u64>(Call::udp_recv);
}

bool CallWatch::wants_text(const Process& process, u64 number) {
  return settings_.out && program_shown(process.name) && (call_shown(number) || (only_polls_ && may_poll(number)));
}

void CallWatch::call_begins(const Process& process, u64) { begun_[process.pid] = std::chrono::steady_clock::now(); }

void CallWatch::call_step(const Process& process, u64 number, Step step, u64 result, const std::string& text) {
  double seconds = 0;
  // A blocking step adds nothing: the call is counted once, at the step that finishes it, with its
  // time from call_begins (0 when none was seen). An exit's result is not an error code, so ended
  // steps add no error.
  if (step != Step::blocks) {
    auto it = begun_.find(process.pid);
    if (it != begun_.end()) seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - it->second).count();
    CallFigures& figures = figures_[process.pid][number];
    ++figures.count;
    figures.seconds += seconds;
    if (step != Step::ended && is_error(result)) ++figures.errors;
  }
  if (text.empty()) return;
  // Whether a call is a poll is settled only here, from its result; a blocked or ended call never
  // is.
  bool poll = step != Step::blocks && step != Step::ended && is_poll(number, result);
  if (poll && hide_polls_) return;
  // Text may have been asked for only because the call might be a poll (only_polls_ in
  // wants_text); a call that turned out not to be one and is not listed by name is dropped.
  if (!poll && !call_shown(number)) return;  // wanted only in case it was a poll
  std::string suffix;
  if (settings_.durations && step != Step::blocks) {
    char duration[32];
    std::snprintf(duration, sizeof duration, " <%.6f>", seconds);
    suffix = duration;
  }
  write(process, text, suffix);
}

// A note is about the process's end: a fault's report and registers
// follow it, indented.
void CallWatch::note(const Process& process, const std::string& text) {
  if (!settings_.out || !program_shown(process.name)) return;
  write(process, text, "");
  if (process.alive() || process.end.report.empty()) return;
  write(process, "  " + process.end.report, "");
  std::size_t start = 0;
  // The registers are split on newlines and each line is written indented; a trailing newline ends
  // the loop without an empty line.
  while (start < process.end.registers.size()) {
    std::size_t end = process.end.registers.find('\n', start);
    if (end == std::string::npos) end = process.end.registers.size();
    write(process, "  " + process.end.registers.substr(start, end - start), "");
    start = end + 1;
  }
}

void CallWatch::write(const Process& process, const std::string& text, const std::string& suffix) {
  std::ostream& out = *settings_.out;
  char stamp[48] = "";
  // Relative stamps count from the CallWatch's construction (started_); absolute ones are local
  // wall-clock time to the microsecond; Time::none leaves the stamp empty.
  if (settings_.time == TraceSettings::Time::relative) {
    double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::snprintf(stamp, sizeof stamp, "%10.6f ", since);
  } else if (settings_.time == TraceSettings::Time::absolute) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%06ld ", local.tm_hour, local.tm_min, local.tm_sec,
                  now.tv_nsec / 1000);
  }
  out << stamp << "[" << escaped(process.name) << " " << process.pid << "] " << text << suffix << "\n";
  out.flush();
}

}  // namespace sim
