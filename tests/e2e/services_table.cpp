// The services and their clients under the stand-in kernel, and queue-scout: mirror with
// rally-caller and metronome with metronome-caller, together and alone, each
// edge as one row of injected answers; and the supervisor restarting,
// backing off from and giving up on faultline and flutter while other
// programs run on.
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "model/calls.hpp"

namespace {

using e2e::Case;
using e2e::Program;
using sim::Call;
using sim::ERR_DENIED;
using sim::ERR_INVALID;
using sim::ERR_NOT_FOUND;
using sim::ERR_TIMED_OUT;
using sim::Injection;
using sim::u64;
using e2e::ByteString;
using e2e::bytes;
using e2e::every;
using e2e::message;
using e2e::named;
using e2e::nth;

constexpr u64 kBudget = 200000;
// Runs that spend a whole budget of 200000 calls take several seconds on a
// real image; they get room beyond the default limit of 10 s. Each program
// has one such row on its real image, under one backend; its other budget
// rows run in process.
const sim::ProgramSettings kLongRun{.time_limit_seconds = 120};

const std::string kMirrorServed = "MIRROR-READY\nMIRROR-SERVED-3\n";
const std::string kMirrorTimeout = "MIRROR-READY\nMIRROR-TIMEOUT\n";

Program mirror(std::string console, std::string end, std::map<std::string, u64> calls = {}) {
  return {.program = "mirror", .console = std::move(console), .end = std::move(end), .calls = std::move(calls)};
}
Program rally(std::string console, std::string end, std::map<std::string, u64> calls = {}) {
  return {.program = "rally-caller", .console = std::move(console), .end = std::move(end),
          .calls = std::move(calls)};
}
// metronome is never expected to end: the run stops it once its console is
// exactly what is expected.
Program metronome(std::string console, std::map<std::string, u64> calls = {}) {
  return {.program = "metronome", .console = std::move(console), .end = "running", .calls = std::move(calls)};
}
Program caller(std::string console, std::string end, std::map<std::string, u64> calls = {}) {
  return {.program = "metronome-caller", .console = std::move(console), .end = std::move(end),
          .calls = std::move(calls)};
}
Program with_settings(Program program, sim::ProgramSettings settings) {
  program.settings = settings;
  return program;
}

// Keeps metronome's clock at 0, so no liveness line comes into a row about
// requests however long the row takes.
Injection still_clock() { return every("metronome", Call::uptime_ticks, 0); }
// The caller's request taken by the kernel without being queued: only
// metronome's injected requests reach it.
Injection request_taken() { return every("metronome-caller", Call::msg_send, 4); }

std::vector<Case> mirror_cases() {
  std::vector<Case> cases;
  for (bool mirror_first : {true, false}) {
    std::vector<Program> pair = {mirror(kMirrorServed, "exit 0", {{"msg_send", 3}}),
                                 rally("RALLY-CALLER-OK\n", "exit 0", {{"msg_send", 3}})};
    if (!mirror_first) std::swap(pair[0], pair[1]);
    cases.push_back({.name = std::string("mirror and rally-caller: ") +
                             (mirror_first ? "mirror" : "rally-caller") + " started first, three pongs",
                     .programs = pair});
  }
  cases.push_back({.name = "mirror alone: timeout after exactly 200000 receive attempts",
                   .programs = {with_settings(mirror(kMirrorTimeout, "exit 7",
                                                     {{"msg_recv", kBudget}, {"yield_now", kBudget}, {"msg_send", 0}}),
                                              kLongRun)},
                   .image_backend = "qemu"});
  // Wrong messages and errors are dropped at once, without a yield.
  cases.push_back({.name = "mirror: pingx, pin, PING and receive errors get no pong and no yield",
                   .programs = {mirror(kMirrorServed, "exit 0", {{"msg_recv", 9}, {"msg_send", 3}, {"yield_now", 0}})},
                   .inject = {message("mirror", 1, "pingx"), message("mirror", 2, "pin"),
                              nth("mirror", Call::msg_recv, 3, ERR_DENIED), nth("mirror", Call::msg_recv, 4, ERR_INVALID),
                              nth("mirror", Call::msg_recv, 5, 65), message("mirror", 6, "PING"),
                              every("mirror", Call::msg_recv, 4, bytes("ping"))}});
  // Every attempt spends budget, the dropped ones too: a third ping that
  // would come on attempt 200001 is never asked for.
  cases.push_back({.name = "mirror: dropped messages spend the budget, attempt 200001 never comes",
                   .programs = {with_settings(mirror(kMirrorTimeout, "exit 7",
                                                     {{"msg_recv", kBudget}, {"msg_send", 2},
                                                      {"yield_now", kBudget - 5}}),
                                              kLongRun)},
                   .inject = {message("mirror", 1, "pingx"), message("mirror", 2, "pin"),
                              nth("mirror", Call::msg_recv, 3, ERR_DENIED), message("mirror", 4, "ping"),
                              message("mirror", 5, "ping"), message("mirror", kBudget + 1, "ping"),
                              every("mirror", Call::msg_recv, ERR_TIMED_OUT)},
                   .in_process = true});
  cases.push_back({.name = "mirror: the third ping on the last attempt of the budget still ends in exit 0",
                   .programs = {with_settings(mirror(kMirrorServed, "exit 0", {{"msg_recv", kBudget}, {"msg_send", 3}}),
                                              kLongRun)},
                   .inject = {message("mirror", 1, "ping"), message("mirror", 2, "ping"),
                              message("mirror", kBudget, "ping"), every("mirror", Call::msg_recv, ERR_TIMED_OUT)},
                   .in_process = true});
  // A pong the kernel refused with an error other than a timeout reached
  // nobody: it is not counted, so a fourth ping is needed for three served.
  for (u64 refusal : {ERR_DENIED, ERR_INVALID})
    cases.push_back({.name = "mirror: a pong refused with " + named(refusal) + " is not counted as served",
                     .programs = {mirror(kMirrorServed, "exit 0", {{"msg_recv", 4}, {"msg_send", 4}, {"yield_now", 0}})},
                     .inject = {nth("mirror", Call::msg_send, 1, refusal),
                                every("mirror", Call::msg_recv, 4, bytes("ping"))}});
  cases.push_back({.name = "mirror: a timed-out pong is sent again after a yield, spending no budget",
                   .programs = {mirror(kMirrorServed, "exit 0", {{"msg_recv", 3}, {"msg_send", 5}, {"yield_now", 2}})},
                   .inject = {nth("mirror", Call::msg_send, 1, ERR_TIMED_OUT),
                              nth("mirror", Call::msg_send, 2, ERR_TIMED_OUT),
                              every("mirror", Call::msg_recv, 4, bytes("ping"))}});
  return cases;
}

std::vector<Case> rally_cases() {
  std::vector<Case> cases;
  cases.push_back({.name = "rally-caller alone, ping queued: the budget runs out in the first exchange",
                   .programs = {with_settings(rally("RALLY-CALLER-FAILED\n", "exit 1",
                                                    {{"msg_send", 1}, {"msg_recv", kBudget - 1},
                                                     {"yield_now", kBudget - 1}}),
                                              kLongRun)},
                   .image_backend = "qemu"});
  cases.push_back({.name = "rally-caller alone, ping refused with ERR_TIMED_OUT: no receive at all",
                   .programs = {with_settings(rally("RALLY-CALLER-FAILED\n", "exit 1",
                                                    {{"msg_send", kBudget}, {"msg_recv", 0}, {"yield_now", kBudget}}),
                                              kLongRun)},
                   .inject = {every("rally-caller", Call::msg_send, ERR_TIMED_OUT)},
                   .in_process = true});

  // One wrong reply fails its exchange only: all three exchanges run, one
  // send and one receive each.
  struct Reply {
    std::string label;
    u64 result;
    std::string text;
  };
  const Reply pong{"pong", 4, "pong"};
  const struct {
    std::vector<Reply> replies;
    bool ok;
  } rows[] = {
      {{pong, pong, pong}, true},
      {{{"PONG", 4, "PONG"}, pong, pong}, false},
      {{pong, {"pongx", 5, "pongx"}, pong}, false},
      {{pong, pong, {"pon", 3, "pon"}}, false},
      {{pong, {named(ERR_DENIED), ERR_DENIED, ""}, pong}, false},
      {{{"65", 65, ""}, pong, pong}, false},
  };
  for (const auto& row : rows) {
    std::string label;
    std::vector<Injection> inject;
    for (std::size_t i = 0; i < row.replies.size(); ++i) {
      label += (i ? ", " : "") + row.replies[i].label;
      inject.push_back(nth("rally-caller", Call::msg_recv, i + 1, row.replies[i].result,
                           row.replies[i].text.empty() ? std::nullopt : std::optional(bytes(row.replies[i].text))));
    }
    cases.push_back({.name = "rally-caller: replies " + label + (row.ok ? " pass" : " fail one exchange"),
                     .programs = {rally(row.ok ? "RALLY-CALLER-OK\n" : "RALLY-CALLER-FAILED\n",
                                        row.ok ? "exit 0" : "exit 1",
                                        {{"msg_send", 3}, {"msg_recv", 3}, {"yield_now", 0}})},
                     .inject = inject});
  }
  cases.push_back({.name = "rally-caller: a timed-out ping is sent again, a denied one counts as sent",
                   .programs = {rally("RALLY-CALLER-OK\n", "exit 0", {{"msg_send", 4}, {"msg_recv", 3}, {"yield_now", 1}})},
                   .inject = {nth("rally-caller", Call::msg_send, 1, ERR_TIMED_OUT),
                              nth("rally-caller", Call::msg_send, 3, ERR_DENIED),
                              every("rally-caller", Call::msg_recv, 4, bytes("pong"))}});
  return cases;
}

// The numbers of each "METRONOME-ALIVE tick=t passes=p served=s" line of
// metronome's console, checked against one another: each line at least 200
// ticks after the previous one (the first at least 200 after boot) and the
// pass count growing. One line per problem.
std::vector<std::string> liveness_problems(const sim::SystemRun& run) {
  std::vector<std::string> problems;
  static const std::regex line("METRONOME-ALIVE tick=([0-9]+) passes=([0-9]+) served=([0-9]+)\n");
  for (const sim::ProgramOutcome& outcome : run.programs) {
    if (outcome.process.name != "metronome") continue;
    u64 last_tick = 0, last_passes = 0, lines = 0;
    const std::string& console = outcome.process.console;
    for (std::sregex_iterator it(console.begin(), console.end(), line), end; it != end; ++it, ++lines) {
      const u64 tick = std::stoull((*it)[1]), passes = std::stoull((*it)[2]);
      if (tick < last_tick + 200)
        problems.push_back("liveness line at tick " + std::to_string(tick) + " follows tick " +
                           std::to_string(last_tick) + " by less than 200");
      if (passes <= last_passes)
        problems.push_back("pass count " + std::to_string(passes) + " after " + std::to_string(last_passes));
      last_tick = tick;
      last_passes = passes;
    }
    if (lines == 0) problems.push_back("metronome wrote no liveness line");
  }
  return problems;
}

std::vector<Case> metronome_cases() {
  const std::string ready = "METRONOME-READY\n";
  const std::string served1 = ready + "METRONOME-SERVED n=1\n";
  std::vector<Case> cases;
  for (bool service_first : {true, false}) {
    std::vector<Program> pair = {metronome(served1, {{"msg_send", 1}}),
                                 {.program = "metronome-caller", .end = "exit 0",
                                  .lines = {"METROCALL-OK passes=[1-9][0-9]*"}, .calls = {{"msg_send", 1}}}};
    if (!service_first) std::swap(pair[0], pair[1]);
    cases.push_back({.name = std::string("metronome and metronome-caller: ") +
                             (service_first ? "metronome" : "metronome-caller") + " started first",
                     .programs = pair,
                     .inject = {still_clock()}});
  }
  cases.push_back({.name = "metronome: no client, liveness lines every 200 ticks of a fast clock",
                   .programs = {{.program = "metronome", .end = "running",
                                 .lines = {"METRONOME-READY", "METRONOME-ALIVE tick=[0-9]+ passes=[0-9]+ served=0",
                                           "METRONOME-ALIVE tick=[0-9]+ passes=[0-9]+ served=0",
                                           "METRONOME-ALIVE tick=[0-9]+ passes=[0-9]+ served=0"},
                                 .calls = {{"msg_send", 0}}}},
                   .ticks_per_second = 100000,
                   .inspect = liveness_problems});
  // The clock read at start is 1000: the first line is due at 1200. Pass 4
  // comes late at 1500, so the next is due at 1700, not 1600.
  cases.push_back({.name = "metronome: liveness lines timed from the reading that wrote the last one",
                   .programs = {metronome(served1 +
                                              "METRONOME-ALIVE tick=1200 passes=3 served=1\n"
                                              "METRONOME-ALIVE tick=1500 passes=4 served=1\n"
                                              "METRONOME-ALIVE tick=1700 passes=6 served=1\n"),
                                caller("METROCALL-OK passes=2\n", "exit 0")},
                   .inject = {nth("metronome", Call::uptime_ticks, 1, 1000), nth("metronome", Call::uptime_ticks, 2, 1100),
                              nth("metronome", Call::uptime_ticks, 3, 1199), nth("metronome", Call::uptime_ticks, 4, 1200),
                              nth("metronome", Call::uptime_ticks, 5, 1500), nth("metronome", Call::uptime_ticks, 6, 1650),
                              nth("metronome", Call::uptime_ticks, 7, 1700), message("metronome", 2, "stat"),
                              every("metronome", Call::msg_recv, ERR_TIMED_OUT), request_taken()}});
  // The caller decodes what metronome sent: 17 is the bytes 11 00 .. 00.
  cases.push_back({.name = "metronome: a request in pass 17 is answered with the pass count 17",
                   .programs = {metronome(served1, {{"msg_send", 1}}),
                                caller("METROCALL-OK passes=17\n", "exit 0")},
                   .inject = {still_clock(), message("metronome", 17, "stat"),
                              every("metronome", Call::msg_recv, ERR_TIMED_OUT), request_taken()}});
  cases.push_back({.name = "metronome: stats, STAT, sta and receive errors get no reply",
                   .programs = {metronome(served1, {{"msg_send", 1}}), caller("METROCALL-OK passes=6\n", "exit 0")},
                   .inject = {still_clock(), message("metronome", 1, "stats"), message("metronome", 2, "STAT"),
                              message("metronome", 3, "sta"), nth("metronome", Call::msg_recv, 4, ERR_DENIED),
                              nth("metronome", Call::msg_recv, 5, 65), message("metronome", 6, "stat"),
                              every("metronome", Call::msg_recv, ERR_TIMED_OUT), request_taken()}});
  // A refused reply is dropped: no retry, no served line. The next request
  // (pass 2) is the first served one.
  for (u64 refusal : {ERR_TIMED_OUT, ERR_DENIED, ERR_INVALID})
    cases.push_back({.name = "metronome: a reply refused with " + named(refusal) + " is dropped and not counted",
                     .programs = {metronome(served1, {{"msg_send", 2}}), caller("METROCALL-OK passes=2\n", "exit 0")},
                     .inject = {still_clock(), nth("metronome", Call::msg_send, 1, refusal),
                                message("metronome", 1, "stat"), message("metronome", 2, "stat"),
                                every("metronome", Call::msg_recv, ERR_TIMED_OUT), request_taken()}});
  cases.push_back({.name = "metronome: two queued requests are answered in passes 1 and 2",
                   .programs = {metronome(served1 + "METRONOME-SERVED n=2\n", {{"msg_send", 2}}),
                                {.program = "metronome-caller", .end = "exit 0", .lines = {"METROCALL-OK passes=[12]"}},
                                {.program = "metronome-caller", .end = "exit 0", .lines = {"METROCALL-OK passes=[12]"}}},
                   .inject = {still_clock(), message("metronome", 1, "stat"), message("metronome", 2, "stat"),
                              every("metronome", Call::msg_recv, ERR_TIMED_OUT), request_taken()},
                   .inspect = [](const sim::SystemRun& run) {
                     std::vector<std::string> problems;
                     std::string seen;
                     for (const sim::ProgramOutcome& outcome : run.programs)
                       if (outcome.process.name == "metronome-caller") seen += outcome.process.console;
                     if (seen != "METROCALL-OK passes=1\nMETROCALL-OK passes=2\n" &&
                         seen != "METROCALL-OK passes=2\nMETROCALL-OK passes=1\n")
                       problems.push_back("the callers got " + seen + ", not passes 1 and 2 once each");
                     return problems;
                   }});
  // Start plus 200 overflows; or a reading plus 200 does.
  const u64 top = ~u64{0};
  cases.push_back({.name = "metronome: an uptime of 2^64-100 at start panics",
                   .programs = {{.program = "metronome", .console = ready + "RING3-PANIC\n", .end = "exit 101",
                                 .calls = {{"msg_recv", 0}}}},
                   .inject = {every("metronome", Call::uptime_ticks, top - 99)}});
  cases.push_back({.name = "metronome: a liveness deadline past 2^64 panics without a liveness line",
                   .programs = {{.program = "metronome", .console = ready + "RING3-PANIC\n", .end = "exit 101",
                                 .calls = {{"msg_recv", 1}}}},
                   .inject = {nth("metronome", Call::uptime_ticks, 1, top - 299),
                              every("metronome", Call::uptime_ticks, top - 99)}});
  return cases;
}

std::vector<Case> caller_cases() {
  const char* c = "metronome-caller";
  std::vector<Case> cases;
  // Any answer but exactly 8 bytes, or 8 bytes of zero, is a bad reply at
  // the first receive.
  const struct {
    std::string what;
    u64 result;
    ByteString data;
  } bad[] = {{"8 zero bytes", 8, e2e::le64(0)},
             {"4 bytes", 4, ByteString{0x11, 0, 0, 0}},
             {"an empty message", 0, {}},
             {"9", 9, e2e::le64(5)},
             {named(ERR_DENIED), ERR_DENIED, {}},
             {named(ERR_NOT_FOUND), ERR_NOT_FOUND, {}}};
  for (const auto& row : bad)
    cases.push_back({.name = "metronome-caller: a reply of " + row.what + " is a bad reply",
                     .programs = {caller("METROCALL-BAD-REPLY\n", "exit 3", {{"msg_recv", 1}, {"yield_now", 0}})},
                     .inject = {request_taken(), nth(c, Call::msg_recv, 1, row.result, row.data)}});
  cases.push_back({.name = "metronome-caller: the reply is read least significant byte first",
                   .programs = {caller("METROCALL-OK passes=578437695752307201\n", "exit 0")},
                   .inject = {request_taken(), nth(c, Call::msg_recv, 1, 8, ByteString{1, 2, 3, 4, 5, 6, 7, 8})}});
  // Timed-out sends are retried, any other answer ends the send phase.
  cases.push_back({.name = "metronome-caller: two timed-out sends then one taken",
                   .programs = {caller("METROCALL-OK passes=3\n", "exit 0", {{"msg_send", 3}, {"yield_now", 2}})},
                   .inject = {nth(c, Call::msg_send, 1, ERR_TIMED_OUT), nth(c, Call::msg_send, 2, ERR_TIMED_OUT),
                              nth(c, Call::msg_recv, 1, 8, e2e::le64(3))}});
  cases.push_back({.name = "metronome-caller: a denied send is not sent again",
                   .programs = {caller("METROCALL-OK passes=5\n", "exit 0", {{"msg_send", 1}, {"yield_now", 0}})},
                   .inject = {nth(c, Call::msg_send, 1, ERR_DENIED), nth(c, Call::msg_recv, 1, 8, e2e::le64(5))}});

  cases.push_back({.name = "metronome-caller: no service, request queued: receive timeout",
                   .programs = {with_settings(caller("METROCALL-RECV-TIMEOUT\n", "exit 2",
                                                     {{"msg_send", 1}, {"msg_recv", kBudget}, {"yield_now", kBudget}}),
                                              kLongRun)},
                   .image_backend = "qemu"});
  cases.push_back({.name = "metronome-caller: request refused with ERR_TIMED_OUT: send timeout",
                   .programs = {with_settings(caller("METROCALL-SEND-TIMEOUT\n", "exit 1",
                                                     {{"msg_send", kBudget}, {"msg_recv", 0}, {"yield_now", kBudget}}),
                                              kLongRun)},
                   .inject = {every(c, Call::msg_send, ERR_TIMED_OUT)},
                   .in_process = true});
  // 199999 timed-out sends leave one unit: the first timed-out receive
  // spends it.
  cases.push_back({.name = "metronome-caller: one unit left after the send phase ends at the first timed-out receive",
                   .programs = {with_settings(caller("METROCALL-RECV-TIMEOUT\n", "exit 2",
                                                     {{"msg_send", kBudget}, {"msg_recv", 1}, {"yield_now", kBudget}}),
                                              kLongRun)},
                   .inject = {nth(c, Call::msg_send, kBudget, 4), every(c, Call::msg_send, ERR_TIMED_OUT)},
                   .in_process = true});
  return cases;
}

// The supervisor's log lines about one service: starts #1 to #5 with an end
// after each, the k-th end scheduling the restart first_backoff * 2^(k-1) ms
// later and the next start coming no earlier, then the give-up after the
// fifth end. how: what every end says ("page fault at 0x10", "exit status 0").
std::vector<std::string> supervision_problems(const sim::SystemRun& run, const std::string& service,
                                              const std::string& how, u64 first_backoff_ms) {
  std::vector<std::string> problems;
  std::vector<std::string> lines;
  for (const std::string& line : run.supervisor_log)
    if (line.find(" " + service + " ") != std::string::npos) lines.push_back(line);
  if (lines.size() != 11) {
    problems.push_back(service + " has " + std::to_string(lines.size()) + " log lines, expected 11");
    return problems;
  }
  const std::regex start("start " + service + " #([0-9]+) at ([0-9]+)ms");
  const std::regex end("end " + service + " #([0-9]+) at ([0-9]+)ms: " + how + "(; restart at ([0-9]+)ms)?");
  const std::regex give_up("give-up " + service + " at ([0-9]+)ms: 5 starts within 10000ms");
  u64 restart_at = 0;
  for (u64 run_number = 1; run_number <= 5; ++run_number) {
    std::smatch m;
    const std::string& start_line = lines[2 * (run_number - 1)];
    const std::string& end_line = lines[2 * (run_number - 1) + 1];
    if (!std::regex_match(start_line, m, start) || std::stoull(m[1]) != run_number || std::stoull(m[2]) < restart_at) {
      problems.push_back("expected start #" + std::to_string(run_number) + " at or after " +
                         std::to_string(restart_at) + "ms, got: " + start_line);
      return problems;
    }
    if (!std::regex_match(end_line, m, end) || std::stoull(m[1]) != run_number ||
        m[3].matched != (run_number < 5)) {
      problems.push_back("expected end #" + std::to_string(run_number) + " by " + how + ", got: " + end_line);
      return problems;
    }
    if (run_number < 5) {
      const u64 ended = std::stoull(m[2]);
      restart_at = std::stoull(m[4]);
      const u64 backoff = first_backoff_ms << (run_number - 1);
      if (restart_at != ended + backoff)
        problems.push_back("restart after end #" + std::to_string(run_number) + " comes " +
                           std::to_string(restart_at - ended) + "ms later, expected " + std::to_string(backoff));
    }
  }
  if (!std::regex_match(lines[10], give_up)) problems.push_back("expected the give-up, got: " + lines[10]);
  return problems;
}

// The back-off of a tenth of the default in the rows that watch one
// service given up, so that each waits 150 ms of back-off, not 1.5 s; the
// row with every other program beside keeps the default policy (whose
// numbers the supervisor's own tests hold).
const sim::SupervisorPolicy kQuickRestarts{.first_backoff_ms = 10};
constexpr u64 kDefaultBackoffMs = sim::SupervisorPolicy{}.first_backoff_ms;

std::vector<Case> supervisor_cases() {
  Program faultline{.program = "faultline", .console = "FAULTLINE-START\n", .end = "page fault at 0x10",
                    .calls = {{"exit", 0}}, .service = true, .each_run = true, .gives_up = true};
  Program flutter{.program = "flutter", .console = "FLUTTER-START\n", .end = "exit 0",
                  .calls = {{"yield_now", 1}}, .service = true, .each_run = true, .gives_up = true};
  std::vector<Case> cases;
  cases.push_back({.name = "supervisor: faultline restarted after each fault with a doubling back-off, then given up",
                   .programs = {faultline},
                   .supervisor = kQuickRestarts,
                   .inspect = [](const sim::SystemRun& run) {
                     return supervision_problems(run, "faultline", "page fault at 0x10", kQuickRestarts.first_backoff_ms);
                   }});
  cases.push_back({.name = "supervisor: flutter restarted after each clean exit, then given up",
                   .programs = {flutter},
                   .supervisor = kQuickRestarts,
                   .inspect = [](const sim::SystemRun& run) {
                     return supervision_problems(run, "flutter", "exit status 0", kQuickRestarts.first_backoff_ms);
                   }});
  // Two clients send six pings; a run of mirror serves three and exits, so
  // the second three are served only by the run the supervisor restarts.
  Program mirror_each_run = mirror(kMirrorServed, "exit 0", {{"msg_send", 3}});
  mirror_each_run.service = true;
  mirror_each_run.each_run = true;
  cases.push_back({.name = "supervisor: mirror restarted after its clean exit serves the next three pings",
                   .programs = {mirror_each_run, rally("RALLY-CALLER-OK\n", "exit 0"),
                                rally("RALLY-CALLER-OK\n", "exit 0")},
                   .inspect = [](const sim::SystemRun& run) {
                     std::vector<std::string> problems;
                     std::string starts;
                     for (const std::string& line : run.supervisor_log)
                       if (line.starts_with("start mirror #2 ")) starts += line;
                     if (starts.empty()) problems.push_back("mirror was not started a second time");
                     return problems;
                   }});
  // While both are restarted and given up on, the pairs exchange their
  // messages, metronome serves on without being restarted, and treadmill,
  // which never yields, is still running when the supervisor has given up.
  Program mirror_service = mirror(kMirrorServed, "exit 0", {{"msg_send", 3}});
  mirror_service.service = true;
  Program metronome_service = metronome("METRONOME-READY\nMETRONOME-SERVED n=1\n", {{"msg_send", 1}});
  metronome_service.service = true;
  cases.push_back(
      {.name = "supervisor: other programs and services keep running meanwhile",
       .programs = {faultline, flutter, metronome_service, mirror_service,
                    rally("RALLY-CALLER-OK\n", "exit 0"),
                    {.program = "metronome-caller", .end = "exit 0", .lines = {"METROCALL-OK passes=[1-9][0-9]*"}},
                    {.program = "treadmill", .console = "", .end = "running"}},
       .inject = {still_clock()},
       .inspect = [](const sim::SystemRun& run) {
         std::vector<std::string> problems =
             supervision_problems(run, "faultline", "page fault at 0x10", kDefaultBackoffMs);
         for (std::string& problem : supervision_problems(run, "flutter", "exit status 0", kDefaultBackoffMs))
           problems.push_back(std::move(problem));
         // mirror's clean exit is restarted like any end; metronome never ends.
         std::vector<std::string> others;
         for (const std::string& line : run.supervisor_log)
           if (line.find(" mirror ") != std::string::npos || line.find(" metronome ") != std::string::npos)
             others.push_back(line.substr(0, line.find(" at ")));
         const std::vector<std::string> expected = {"start metronome #1", "start mirror #1", "end mirror #1",
                                                    "start mirror #2"};
         if (others != expected) {
           std::string got;
           for (const std::string& line : others) got += "\n          " + line;
           problems.push_back("mirror and metronome in the supervisor's log:" + got);
         }
         return problems;
       }});
  return cases;
}

// queue-scout: four messages on channel 8, judged once the channel runs
// dry. An injected answer is not carried out: a send answered 2 queues
// nothing, and a receive answered leaves the channel as it was.
std::vector<Case> queue_cases() {
  const std::string sent = "QUEUE-SENT n=4\n";
  auto row = [&](std::string name, std::string failure, u64 status, std::vector<Injection> inject) {
    return Case{.name = "queue-scout: " + std::move(name),
                .programs = {{.program = "queue-scout", .console = sent + std::move(failure),
                              .end = "exit " + std::to_string(status)}},
                .inject = std::move(inject)};
  };
  std::vector<Case> cases = {
      {.name = "queue-scout: four messages back once each, oldest first, then nothing",
       .programs = {{.program = "queue-scout", .console = sent + "QUEUE-OK\n", .end = "exit 0",
                     .calls = {{"msg_send", 4}, {"msg_recv", 5}}}}},
      row("the newest served first", "QUEUE-FAILED step=out-of-order\n", 5,
          {message("queue-scout", 1, "q3"), message("queue-scout", 2, "q2"), message("queue-scout", 3, "q1"),
           message("queue-scout", 4, "q0"), nth("queue-scout", Call::msg_recv, 5, sim::ERR_TIMED_OUT)}),
      row("the first send accepted and lost", "QUEUE-FAILED step=missing\n", 4,
          {nth("queue-scout", Call::msg_send, 1, 2)}),
      row("the first message twice", "QUEUE-FAILED step=duplicated\n", 3, {message("queue-scout", 2, "q0")}),
      row("bytes never sent", "QUEUE-FAILED step=bad-message\n", 2, {message("queue-scout", 1, "q9")}),
  };
  return cases;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Case> cases;
  for (auto* group : {mirror_cases, rally_cases, metronome_cases, caller_cases, supervisor_cases, queue_cases})
    for (Case& c : group()) cases.push_back(std::move(c));
  return e2e::table_main(cases, argc, argv);
}
