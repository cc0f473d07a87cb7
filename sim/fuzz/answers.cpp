/*
 * Wraps the kernel's call handling for one fuzzed process with a seeded generator that, call by
 * call, lets the kernel answer, refuses with ERR_DENIED, or hands back a drawn value and buffer
 * bytes. The constructor draws the run's parameters from that generator, so a run replays exactly
 * only while the draws keep their order. answer() decides and records perturbed or refused
 * answers; answered() records the kernel's own results with the buffer bytes the program could
 * see. Together these rows form answers(), in call order, for replaying the run.
 */
#include "fuzz/answers.hpp"

#include <memory>
#include <sstream>

#include "model/calls.hpp"
#include "model/handlers.hpp"

namespace sim::fuzz {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Values near 2^64, 2^63, 2^32 and one past it, and half the range, for the huge case of
// generic().
constexpr u64 kHuge[] = {~u64{16}, u64{1} << 63, u64{1} << 32, (u64{1} << 32) + 1, ~u64{0} - 200, ~u64{0} / 2};

// What keepsake writes; a damaged copy differs in one byte.
constexpr std::string_view kNote = "VELMORA-OS V0.8 ring3 persistent write";

bool is(u64 number, Call call) { return number == static_cast<u64>(call); }

// Calls that only read kernel state: running the handler changes nothing,
// so its bytes can be handed back with a wrong count.
bool reads_only(u64 number) {
  // The only calls perturb() may answer with the kernel's own bytes and a wrong count.
  for (Call call : {Call::fs_read, Call::fs_list, Call::cap_list, Call::net_info, Call::net_resolve})
    if (is(number, call)) return true;
  return false;
}

}  // namespace

u64 run_seed(u64 seed, const std::string& program, u64 run) {
  // FNV-1a over the program name, mixed with seed and run (splitmix64).
  u64 h = 0xcbf29ce484222325;
  for (char c : program) h = (h ^ std::uint8_t(c)) * 0x100000001b3;
  u64 x = h ^ (seed * 0x9E3779B97F4A7C15) ^ (run + 0x632BE59BD9B4E019);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EB;
  return x ^ (x >> 31);
}

// Draws happen in a fixed order: kindness, refusals, clock step, clock start, then the note;
// adding or moving a draw changes every later draw of every run.
FuzzAnswerer::FuzzAnswerer(u64 seed, const std::string& program, u64 run, u64 call_budget, ManualClock& clock)
    : rng_(run_seed(seed, program, run)), seed_(run_seed(seed, program, run)), program_(program),
      call_budget_(call_budget), clock_(clock) {
  // Two of the seven entries are 1.0, so about 2 runs in 7 follow the kernel fully, and about 1 in
  // 7 gets nothing but perturbations.
  constexpr double kKindness[] = {0.0, 0.3, 0.7, 0.9, 0.97, 1.0, 1.0};
  kindness_ = kKindness[below(std::size(kKindness))];
  double refusals = std::uniform_real_distribution<double>(0, 1)(rng_);
  // About 20% of runs refuse every call that needs a right, 15% only store changes, and the
  // remaining 65% none.
  refusals_ = refusals < 0.2 ? Refusals::all : refusals < 0.35 ? Refusals::changes : Refusals::none;
  constexpr u64 kSteps[] = {0, 1, 3, 20, 300};
  clock_step_ = kSteps[below(std::size(kSteps))];
  // One run in ten sets the clock to within 2000 ticks of 2^64 - 1, whatever it read before; the
  // rest move it ahead by 0 to 999.
  clock_.advance(chance(0.1) ? ~u64{0} - below(2000) - clock_.ticks() : below(1000));
  double note = std::uniform_real_distribution<double>(0, 1)(rng_);
  if (note < 0.4) {
    user_note_ = std::string(kNote);
  } else if (note < 0.5) {
    // The XOR uses 1 to 255, never 0, so the damaged copy always differs in exactly one byte; the
    // remaining 50% of runs have no note.
    user_note_ = std::string(kNote);
    (*user_note_)[below(kNote.size())] ^= std::uint8_t(1 + below(255));
  }
}

Caps::RandomSource FuzzAnswerer::handle_source() const {
  // A separate generator keeps handle draws from shifting the answer draws in rng_; the shared
  // pointer lets every copy of the function advance one stream.
  auto handles = std::make_shared<std::mt19937_64>(seed_ ^ 0x5DEECE66D);
  return [handles] { return (*handles)(); };
}

std::string FuzzAnswerer::describe() const {
  std::ostringstream out;
  out << "kindness " << kindness_
      << (refusals_ == Refusals::all ? ", refusals first" : refusals_ == Refusals::changes ? ", store changes refused" : "")
      << ", clock moves 0 to " << clock_step_ << " a call"
      << (user_note_ ? (*user_note_ == kNote ? ", user-note intact" : ", user-note damaged") : "")
      << ", call budget " << call_budget_;
  return out.str();
}

void FuzzAnswerer::note(const std::string& what) {
  if (log_) *log_ << "[fuzz] next answer perturbed: " << what << "\n";
}

std::optional<Answer> FuzzAnswerer::answer(CallContext& context, u64 number) {
  if (context.self.pid != target_) return std::nullopt;
  // Counted before the exit check, so exit is included in nth and in calls_seen(), yet never
  // reaches the budget.
  u64 nth = ++calls_by_number_[number];
  if (is(number, Call::exit)) return std::nullopt;
  // The budget ends a run between lines (a cut line would look like the
  // program's fault), or at twice the budget for one that never ends a line.
  bool between_lines = context.self.partial_line.empty() && !is(number, Call::write);
  // With a budget of 100, a program stops at the first call from the 100th onward that is not a
  // write and has no partial line; a program that never finishes a line stops at 200.
  if ((calls_ >= call_budget_ && between_lines) || calls_ >= 2 * call_budget_) {
    if (log_) *log_ << "[fuzz] call budget spent: stopped\n";
    context.kernel.end(context.self.pid, End{End::Kind::stopped, 0, {}});
    return Answer::ended();
  }
  ++calls_;
  u64 step = clock_step_ == 0 ? 0 : below(clock_step_ + 1);
  // Draws 0 to clock_step_ ticks; the min keeps the clock from wrapping past 2^64 - 1.
  clock_.advance(std::min(step, ~u64{0} - clock_.ticks()));

  // Drawn for every call, write included, so kindness also decides whether write's result is
  // replaced.
  bool kind = chance(kindness_);
  if (is(number, Call::write)) {
    Answer written = call_write(context);
    if (!kind && written.kind == Answer::Kind::result) {
      written.value = generic(number, context.args);
      note("write's result");
    }
    if (written.kind == Answer::Kind::result) {
      // The row keeps the result the program sees and is marked to be carried out, so replay still
      // writes the console.
      Injection row{program_, number, nth, {}, written.value, std::nullopt};
      row.carry_out = true;
      answers_.push_back(row);
    }
    return written;
  }
  Injection row{program_, number, nth, {}, 0, std::nullopt};
  if (kind) {
    bool change = is(number, Call::fs_write) || is(number, Call::fs_delete);
    auto info = call_info(number);
    bool needs_right = info && info->needs.has_value();
    // Only calls whose route needs a right are refused; a refusal is recorded, while a plain kind
    // answer leaves the recording to answered().
    if (needs_right && (refusals_ == Refusals::all || (refusals_ == Refusals::changes && change))) {
      note("refused");
      row.result = ERR_DENIED;
      answers_.push_back(row);
      return Answer::of(ERR_DENIED);
    }
    return std::nullopt;
  }
  Answer answer = perturb(context, number, row);
  answers_.push_back(row);
  return answer;
}

void FuzzAnswerer::answered(CallContext& context, u64 number, const Answer& answer) {
  if (context.self.pid != target_ || answer.kind != Answer::Kind::result) return;
  // calls_by_number_ was already raised in answer(), so this nth matches the call's own count.
  Injection row{program_, number, calls_by_number_[number], {}, answer.value, std::nullopt};
  row.carry_out = true;
  // What the buffer holds after the call, as far as the program can have
  // looked; enough for any buffer the programs pass.
  constexpr u64 kKept = 64 * 1024;
  auto info = call_info(number);
  auto out = info && !is_error(answer.value) ? out_buffer(*info, context.args, context.memory) : std::nullopt;
  if (out && out->capacity > 0) {
    Bytes bytes(std::min(out->capacity, kKept));
    // A buffer that runs into unmapped memory: the part the count covers.
    bool kept = context.memory.read(out->address, bytes);
    if (!kept) {
      // The retry reads only as many bytes as the result counts, which may still fail, in which
      // case the row carries no bytes.
      bytes.resize(std::min<u64>(bytes.size(), answer.value));
      kept = context.memory.read(out->address, bytes);
    }
    if (kept) row.bytes = std::move(bytes);
  }
  answers_.push_back(std::move(row));
}

Answer FuzzAnswerer::perturb(CallContext& context, u64 number, Injection& row) {
  auto info = call_info(number);
  auto out = info ? out_buffer(*info, context.args, context.memory) : std::nullopt;
  // The kernel's bytes with a wrong count, or its count over noise.
  if (out && reads_only(number) && chance(0.3)) {
    // As the kernel answers: its kind check first, then the handler.
    Route route = route_for(number);
    // Computes the sound answer just as the kernel would, so its bytes are already in the
    // program's buffer when they are read back.
    Answer sound = route.needs && !context.kernel.allowed(context.self, *route.needs) ? Answer::of(ERR_DENIED)
                                                                                      : route.handler(context);
    if (!is_error(sound.value) && sound.value <= out->capacity) {
      // Only results within the buffer's capacity are used, and at most 4096 of their bytes are
      // kept; a failed read leaves no bytes.
      Bytes bytes(std::min<u64>(sound.value, 4096));
      if (!context.memory.read(out->address, bytes)) bytes.clear();
      if (chance(0.5)) {
        note("the kernel's bytes with a wrong count");
        row.result = generic(number, context.args);
      } else {
        note("the kernel's count over noise");
        row.result = sound.value;
        bytes = noise();
      }
      row.bytes = bytes;
      std::span<const std::uint8_t> stored(bytes);
      // Stores at most the buffer's capacity, so noise longer than the buffer is cut to fit.
      store(context.memory, out->address, stored.first(std::min<u64>(stored.size(), out->capacity)));
      return Answer::of(row.result);
    }
  }
  row.result = generic(number, context.args);
  // Even calls without an out buffer get a generic value; with one, 60% also get their buffer
  // overwritten with noise.
  if (out && chance(0.6)) {
    note("a value and noise bytes");
    row.bytes = noise();
    std::span<const std::uint8_t> stored(*row.bytes);
    store(context.memory, out->address, stored.first(std::min<u64>(stored.size(), out->capacity)));
  } else {
    note("a value");
  }
  return Answer::of(row.result);
}

u64 FuzzAnswerer::error_code() {
  constexpr u64 kNamed[] = {ERR_NOT_FOUND, ERR_TIMED_OUT, ERR_INVALID, ERR_DENIED};
  if (chance(0.6)) return kNamed[below(4)];
  // ~k is -(k + 1), so k from 0 to 15 gives -1 to -16 as u64.
  return ~below(16);  // -1 .. -16
}

Bytes FuzzAnswerer::noise() {
  // Zero to 299 bytes, each the low byte of a full draw.
  Bytes bytes(below(300));
  for (auto& byte : bytes) byte = std::uint8_t(rng_());
  return bytes;
}

// A value with no regard to what the call means.
u64 FuzzAnswerer::generic(u64 number, const Args& args) {
  auto info = call_info(number);
  u64 capacity = 0;
  // The capacity is the last argument shaped len; with none it stays 0, so cases 6 and 7 give 0
  // and 1.
  if (info)
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (info->args[i + 1] == Shape::len) capacity = args[i + 1];
  // Out of ten: errors 3, zero 1, 1 to 8 two, capacity 1, capacity plus one 1, huge 1, any value
  // 1.
  switch (below(10)) {
    case 0: case 1: case 2: return error_code();
    case 3: return 0;
    case 4: case 5: return 1 + below(8);
    case 6: return capacity;
    case 7: return capacity + 1;
    case 8: return kHuge[below(std::size(kHuge))];
    default: return rng_();
  }
}

}  // namespace sim::fuzz
