// Network calls: net_info, udp_bind, udp_send, udp_recv, udp_close,
// net_resolve, over the kernel's Network.
//
// Every call is checked in one order: the network kind first (by the kernel,
// before the handler), so a program without it learns nothing about handles,
// ports or names and gets ERR_DENIED for every call, even one whose
// arguments are garbage; then
// lengths, refused as ERR_INVALID before any program memory is read; then
// the memory itself (ERR_FAULT); then the network answers.
#include "model/handlers.hpp"

namespace sim {

// net_info(record, capacity): 20 and the interface record.
Answer call_net_info(CallContext& c) {
  const NetAnswer info = c.kernel.network.net_info(c.args[1]);
  if (is_error(info.result)) return Answer::of(info.result);
  if (u64 error = store(c.memory, c.args[0], info.bytes); error != 0) return Answer::of(error);
  return Answer::of(info.result);
}

// udp_bind(port): a handle of the caller.
Answer call_udp_bind(CallContext& c) {
  return Answer::of(c.kernel.network.udp_bind(c.self.pid, c.args[0]));
}

// udp_send(handle, record, record length): the payload length.
Answer call_udp_send(CallContext& c) {
  const u64 length = c.args[2];
  if (length < Network::kHeaderSize || length > Network::kMaxSendRecord) return Answer::of(ERR_INVALID);
  std::vector<std::uint8_t> record;
  if (u64 error = fetch(c.memory, c.args[1], length, record); error != 0) return Answer::of(error);
  return Answer::of(c.kernel.network.udp_send(c.self.pid, c.args[0], record));
}

// udp_recv(handle, buffer, capacity): the record length. The buffer is
// written only when a datagram is delivered; a fault there leaves the
// datagram queued for the next attempt.
Answer call_udp_recv(CallContext& c) {
  const u64 address = c.args[1];
  return Answer::of(c.kernel.network.udp_recv(
      c.self.pid, c.args[0], c.args[2],
      [&](std::span<const std::uint8_t> record) { return store(c.memory, address, record); }));
}

// udp_close(handle): 0.
Answer call_udp_close(CallContext& c) {
  return Answer::of(c.kernel.network.udp_close(c.self.pid, c.args[0]));
}

// net_resolve(name, name length, result): 4 and the address.
Answer call_net_resolve(CallContext& c) {
  const u64 length = c.args[1];
  if (length == 0 || length > Network::kMaxNameLength) return Answer::of(ERR_INVALID);
  std::vector<std::uint8_t> name;
  if (u64 error = fetch(c.memory, c.args[0], length, name); error != 0) return Answer::of(error);
  const NetAnswer resolved = c.kernel.network.net_resolve(
      std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
  if (is_error(resolved.result)) return Answer::of(resolved.result);
  if (u64 error = store(c.memory, c.args[2], resolved.bytes); error != 0) return Answer::of(error);
  return Answer::of(resolved.result);
}

}  // namespace sim
