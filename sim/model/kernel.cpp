/*
 * Implements the kernel's process table, its per-call path and the end of a process. call takes a
 * live, unblocked pid and counts the call. It then offers the call to a matching scenario row,
 * then to the answerer, then to dispatch, which checks the route's capability kind before the
 * handler runs. A block answer parks the call in the process so that retry can dispatch it again.
 * end releases each facility's per-process state. It also records ended children, and
 * bound_ended_children trims their console text and records.
 */
#include "model/kernel.hpp"

#include <stdexcept>

#include "model/calls.hpp"
#include "model/faults.hpp"

namespace sim {

Kernel::Kernel(Clock& clock, Launcher* launcher) : clock_(clock), launcher_(launcher) {}

void Kernel::set_faults(const ModelFaults& set) {
  faults = set.kernel;
  // A divisor of 0 or 1 leaves the slowed clock at normal speed; clock() picks the slowed clock
  // only when clock_divisor exceeds 1.
  slowed_clock_.divisor = faults.clock_divisor > 1 ? faults.clock_divisor : 1;
  channels.faults = set.channels;
  network.faults = set.network;
  caps.faults = set.caps;
  if (file_store) file_store->set_faults(set.store);
}

Process& Kernel::admit(std::string name, Rights rights, u64 parent) {
  // A child's set comes from its parent; started without one it holds nothing.
  CapSet set = CapSet::of(rights.profile);
  if (rights.profile == Profile::sandboxed && faults.sandbox_admitted_ordinary)  // fault: hook
    set = CapSet::of(Profile::ordinary);
  return admit(std::move(name), rights, parent, set);
}

Process& Kernel::admit(std::string name, Rights rights, u64 parent, const CapSet& set) {
  // next_pid_ only grows, even across discard, so a pid is never given to a second process.
  u64 pid = next_pid_++;
  caps.admit(pid, set);
  Process& process = processes_[pid];
  process.pid = pid;
  process.parent = parent;
  process.name = std::move(name);
  process.rights = rights;
  return process;
}

void Kernel::discard(u64 pid) {
  caps.release(pid);
  processes_.erase(pid);
}

Process* Kernel::find(u64 pid) {
  auto it = processes_.find(pid);
  return it == processes_.end() ? nullptr : &it->second;
}

u64 Kernel::live_count() const {
  u64 live = 0;
  for (const auto& [pid, process] : processes_) live += process.alive() ? 1 : 0;
  return live;
}

bool Kernel::allowed(const Process& process, Kind kind) const {
  if (faults.ungated & (u64{1} << static_cast<unsigned>(kind))) return true;  // fault: hook
  return caps.may_use(process.pid, kind, clock().ticks());
}

Answer Kernel::dispatch(CallContext& context, u64 number) {
  const Route route = route_for(number);
  // A route without a needed kind, such as no_call's, skips the gate, so an unassigned number
  // answers ERR_NO_CALL rather than ERR_DENIED.
  if (route.needs && !allowed(context.self, *route.needs))
    return Answer::of(faults.denied_answer != 0 ? faults.denied_answer : ERR_DENIED);  // fault: hook
  return route.handler(context);
}

Answer Kernel::call(u64 pid, u64 number, const Args& args, Memory& memory) {
  Process* self = find(pid);
  // A blocked process must go through retry, not call; reaching here is a misuse by the runner, so
  // it throws instead of answering an error code.
  if (!self || !self->alive() || self->blocked)
    throw std::logic_error("call from process " + std::to_string(pid) + " that cannot make one");
  ++self->calls;
  // Unassigned numbers count together: a program cannot grow the map.
  ++self->calls_by_number[call_info(number) ? number : ~u64{0}];

  using Step = CallObserver::Step;
  if (observer_) observer_->begin(*self, number, args, memory);

  const Injection* row = scenario.match(pid, self->name, number, args);
  // A row without carry_out answers before any handler runs, so the call has no side effects.
  if (row && !row->carry_out) {
    Answer answer = inject(*row, number, args, memory);
    if (observer_) observer_->step(*self, number, args, Step::injected, answer.value, memory);
    return answer;
  }

  CallContext context{*this, *self, args, memory};
  // While this is set, an end triggered inside the handler does not notify the observer; the ended
  // step below reports it together with the call.
  in_call_ = true;
  // The answerer is skipped when a row matched, so a carried-out row always runs the real handler.
  std::optional<Answer> answered = answerer_ && !row ? answerer_->answer(context, number) : std::nullopt;
  Answer answer = answered ? *answered : dispatch(context, number);
  if (answerer_ && !row && !answered) answerer_->answered(context, number, answer);
  in_call_ = false;
  // Only a result is replaced by the row; a block or an end from the handler stands and takes the
  // normal path below.
  if (row && answer.kind == Answer::Kind::result) {
    // Carried out, then answered as the row says.
    answer = inject(*row, number, args, memory);
    if (observer_) observer_->step(*self, number, args, Step::injected, answer.value, memory);
    return answer;
  }
  if (observer_) {
    Step step = answer.kind == Answer::Kind::result  ? Step::answered
                : answer.kind == Answer::Kind::block ? Step::blocks
                                                     : Step::ended;
    observer_->step(*self, number, args, step, answer.value, memory);
    if (step == Step::ended) observer_->ended(*self);
  }
  // The number and arguments are kept so that retry can dispatch the same call again.
  if (answer.kind == Answer::Kind::block) self->blocked = PendingCall{number, args};
  return answer;
}

std::optional<u64> Kernel::retry(u64 pid, Memory& memory) {
  Process* self = find(pid);
  if (!self || !self->alive() || !self->blocked) return std::nullopt;
  // The pending call is cleared before dispatch, so the handler sees the process as unblocked; it
  // is restored if the call blocks again.
  PendingCall pending = *self->blocked;
  self->blocked.reset();
  CallContext context{*this, *self, pending.args, memory};
  // Retries go straight to the gate and the handler, skipping the scenario rows and the answerer.
  Answer answer = dispatch(context, pending.number);
  if (answer.kind == Answer::Kind::block) {
    self->blocked = pending;
    return std::nullopt;
  }
  if (answer.kind == Answer::Kind::ended) return std::nullopt;  // no blocking call ends its caller
  if (observer_) observer_->step(*self, pending.number, pending.args, CallObserver::Step::woken, answer.value, memory);
  return answer.value;
}

std::vector<u64> Kernel::blocked() const {
  std::vector<u64> pids;
  for (const auto& [pid, process] : processes_)
    if (process.alive() && process.blocked) pids.push_back(pid);
  return pids;
}

void Kernel::end(u64 pid, End end) {
  Process* process = find(pid);
  // A second end returns here, so each facility releases the process only once.
  if (!process || !process->alive() || end.kind == End::Kind::running) return;
  process->end = std::move(end);
  process->blocked.reset();
  console.close(*process);
  network.end_process(pid);
  caps.release(pid);
  devices.release(pid);
  // Families release the process's state here (sockets, capabilities).
  if (observer_ && !in_call_) observer_->ended(*process);
  // Only spawned children enter the bounded list; a process admitted without a parent keeps its
  // record.
  if (process->parent != 0) {
    ended_children_.push_back(pid);
    ended_console_ += process->console.size();
    bound_ended_children();
  }
  touch();
}

// Works in two passes. The first frees the console text of the oldest ended children until the
// total is within kMaxEndedConsole. The second, when more than kMaxEndedKept children are listed,
// erases the oldest ones that are reaped or whose parent is gone, up to the excess. For example,
// 4100 listed children give an excess of 4, so the first four eligible ones go. Uncollected
// children with a live parent stay.
void Kernel::bound_ended_children() {
  for (u64 pid : ended_children_) {
    if (ended_console_ <= kMaxEndedConsole) break;
    Process& child = processes_.at(pid);
    if (child.console_released) continue;
    ended_console_ -= child.console.size();
    // Swapping with an empty string gives back the buffer's capacity, which clear() need not do.
    std::string().swap(child.console);
    child.console_released = true;
  }
  if (ended_children_.size() <= kMaxEndedKept) return;
  std::vector<u64> kept;
  u64 excess = ended_children_.size() - kMaxEndedKept;
  for (u64 pid : ended_children_) {
    Process& child = processes_.at(pid);
    const Process* parent = find(child.parent);
    if (excess > 0 && (child.reaped || !parent || !parent->alive())) {
      // A released console was already subtracted in the first pass, so it is not subtracted
      // twice.
      if (!child.console_released) ended_console_ -= child.console.size();
      processes_.erase(pid);
      --excess;
    } else {
      kept.push_back(pid);
    }
  }
  ended_children_.swap(kept);
}

u64 Kernel::spawn_child(Process& parent, std::string_view path, const CapSet& set) {
  // A well-formed name is not enough: the image must be in the store's /bin.
  auto program = image_for_path(path);
  // With a store, a name that passes image_for_path also needs its image there; without a store,
  // the name alone is enough.
  if (program && file_store && !file_store->image_for(path)) program.reset();
  if (!program || !launcher_) return ERR_NOT_FOUND;
  // Uncollected children are never erased by the bound, so spawn refuses once twice kMaxEndedKept
  // are listed; this keeps the table finite.
  if (live_count() >= kMaxLive || ended_children_.size() >= 2 * kMaxEndedKept) return ERR_TIMED_OUT;
  Process& child = admit(*program, Rights::of(Profile::child), parent.pid, set);
  u64 pid = child.pid;
  if (!launcher_->launch(child, *program)) {
    // A launcher that ended the child (not started, with its reason) leaves
    // it in the table for the report; the parent learns only the error.
    if (find(pid)->alive()) discard(pid);
    bound_ended_children();
    return ERR_NOT_FOUND;
  }
  return pid;
}

Answer Kernel::inject(const Injection& row, u64 number, const Args& args, Memory& memory) {
  // Injected bytes go to the call's output buffer, cut to its capacity: 10 bytes into a 4-byte
  // buffer store 4. A call with no known output buffer answers ERR_FAULT.
  if (row.bytes) {
    auto info = call_info(number);
    auto out = info ? out_buffer(*info, args, memory) : std::nullopt;
    if (!out) return Answer::of(ERR_FAULT);
    std::span<const std::uint8_t> bytes(*row.bytes);
    bytes = bytes.first(std::min<u64>(bytes.size(), out->capacity));
    if (u64 error = store(memory, out->address, bytes); error != 0) return Answer::of(error);
  }
  return Answer::of(row.result);
}

std::optional<std::string> image_for_path(std::string_view path) {
  constexpr std::string_view kBin = "/bin/";
  if (!path.starts_with(kBin)) return std::nullopt;
  std::string_view name = path.substr(kBin.size());
  if (name.empty() || name.size() > 32 || name == "." || name == "..") return std::nullopt;
  for (char c : name) {
    // '/' and uppercase letters are refused, so the name is always a single lowercase path
    // component under /bin.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(name);
}

}  // namespace sim
