// Process calls: exit, yield_now, getpid, spawn, wait, uptime_ticks.
#include "model/handlers.hpp"
#include "model/records.hpp"

namespace sim {

Answer call_exit(CallContext& c) {
  c.kernel.end(c.self.pid, End::exited(c.args[0]));
  return Answer::ended();
}

// The caller is resumed at once; the host scheduler lets the others run. A
// yield right after an empty message receive is an idle poller's.
Answer call_yield_now(CallContext& c) { return c.self.polled_empty ? Answer::idle_of(0) : Answer::of(0); }

Answer call_getpid(CallContext& c) { return Answer::of(c.self.pid); }

Answer call_uptime_ticks(CallContext& c) {
  return Answer::of(c.kernel.clock().ticks());
}

// spawn(path address, path length): a child holding every kind the caller
// may hand on (held with the grant right), with the caller's rights and
// deadlines. Checked in order: the spawn kind (by the kernel), the length, the bytes, the
// image.
Answer call_spawn(CallContext& c) {
  u64 length = c.args[1];
  if (length == 0 || length > kMaxPath) return Answer::of(ERR_INVALID);
  std::vector<std::uint8_t> path;
  if (u64 error = fetch(c.memory, c.args[0], length, path); error != 0) return Answer::of(error);
  std::string_view text(reinterpret_cast<const char*>(path.data()), path.size());
  Caps::Child child = c.kernel.caps.spawn(c.self.pid, c.kernel.clock().ticks());
  if (child.result != 0) return Answer::of(child.result);
  return Answer::of(c.kernel.spawn_child(c.self, text, child.set));
}

// wait(pid): blocks until that child of the caller has ended, then answers
// its exit status once; a child that ended by a fault or was killed has no
// status and answers ERR_NO_EXIT_STATUS. A pid that is no child of the
// caller (itself, another's, or no process at all) answers ERR_DENIED; a
// child whose status was collected already answers ERR_NOT_FOUND.
Answer call_wait(CallContext& c) {
  Process* child = c.kernel.find(c.args[0]);
  if (!child || child->parent != c.self.pid) return Answer::of(ERR_DENIED);
  if (child->reaped) return Answer::of(ERR_NOT_FOUND);
  if (child->alive()) return Answer::block();
  child->reaped = true;
  if (child->end.kind == End::Kind::exited)  // fault: hook (the pid answered as a Unix wait would)
    return Answer::of(c.kernel.faults.wait_answers_pid ? child->pid : child->end.value);
  return Answer::of(ERR_NO_EXIT_STATUS);
}

}  // namespace sim
