// Message calls: msg_send and msg_recv on the kernel's channels. Each is
// checked in the same order: the message kind (by the kernel, before the
// handler), then the numbers (channel, length or capacity), then the
// caller's memory, and only then is a queue touched, so a refused call never
// consumes or queues a message.
#include "model/handlers.hpp"

namespace sim {

namespace {
// Whether every byte of [address, address + length) is writable, found by
// writing back what is there: the caller is stopped, so it sees no change.
// A message is taken off its queue only once its destination is known good.
u64 check_writable(Memory& memory, u64 address, u64 length) {
  std::vector<std::uint8_t> current;
  if (u64 error = fetch(memory, address, length, current); error != 0) return error;
  return store(memory, address, current);
}
}  // namespace

// msg_send(channel, message address, length): the length on success;
// ERR_DENIED without the message right, ERR_INVALID for a channel above 15
// or a message over 256 bytes, ERR_FAULT for bytes the caller cannot read,
// ERR_TIMED_OUT when the channel already holds 16 messages.
Answer call_msg_send(CallContext& c) {
  const u64 channel = c.args[0];
  const u64 length = c.args[2];
  if (u64 refused = Channels::check_send(channel, length); refused != 0) return Answer::of(refused);
  std::vector<std::uint8_t> message;
  if (u64 error = fetch(c.memory, c.args[1], length, message); error != 0) return Answer::of(error);
  c.self.polled_empty = false;
  return Answer::of(c.kernel.channels.send(channel, message));
}

// msg_recv(channel, buffer address, capacity): the message length, with the
// message stored at the buffer's start. ERR_DENIED without the message
// right; ERR_INVALID for a channel above 15 or a capacity above the largest
// transfer; ERR_FAULT when any byte of the whole buffer is not writable,
// checked before the queue is looked at; ERR_TIMED_OUT at once when nothing
// waits; ERR_INVALID for a message longer than the capacity, which is taken
// off and dropped (see Channels::recv).
Answer call_msg_recv(CallContext& c) {
  const u64 channel = c.args[0];
  const u64 address = c.args[1];
  const u64 capacity = c.args[2];
  if (channel >= Channels::kChannels || capacity > kMaxTransfer) return Answer::of(ERR_INVALID);
  if (u64 error = check_writable(c.memory, address, capacity); error != 0) return Answer::of(error);
  Channels::Received received = c.kernel.channels.recv(channel, capacity);
  c.self.polled_empty = received.result == ERR_TIMED_OUT;
  if (is_error(received.result)) return Answer::of(received.result);
  // Checked writable above, and the program has not run since.
  if (u64 error = store(c.memory, address, received.bytes); error != 0) return Answer::of(error);
  return Answer::of(received.result);
}

}  // namespace sim
