/*
 * Implements the network model declared in network.hpp. sockets_ maps (pid, handle) to a Socket
 * holding its bound port, a queue of waiting datagrams and, in real-socket mode, a link to the
 * echo server. udp_send checks the destination, then either queues the peer's echo at once or
 * forwards the payload over the link. udp_recv serves the queue and refills it from the link only
 * when it is empty. The faults flags alter answers at the marked hooks, and configure, udp_close,
 * end_process and the destructor all release sockets through close_socket.
 */
#include "model/network.hpp"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

constexpr std::uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr std::uint8_t kOwnAddress[4] = {10, 0, 2, 15};
constexpr std::uint8_t kPeerAddress[4] = {10, 0, 2, 2};
constexpr std::uint16_t kPeerPort = 7;
constexpr std::uint8_t kPrefixLength = 24;
constexpr std::uint16_t kMtu = 1500;
constexpr std::uint8_t kLinkUp = 1;
constexpr std::string_view kHostName = "velmora.local";

}  // namespace

// No forwarder is passed here, so settings with real_sockets on throw, and real-socket mode can
// only be entered through configure with a forwarder.
Network::Network(NetworkSettings settings) { configure(settings); }

Network::~Network() {
  for (auto& [key, socket] : sockets_) close_socket(socket);
}

void Network::configure(NetworkSettings settings, std::shared_ptr<EchoForwarder> forwarder) {
  if (settings.real_sockets && settings.loopback_echo_port == 0)
    throw std::invalid_argument("real-socket mode needs the loopback echo port");
  if (settings.real_sockets && !forwarder)
    throw std::invalid_argument("real-socket mode needs a forwarder to the loopback echo server");
  // Sockets and links made under the old settings are dropped before the new settings take effect.
  for (auto& [key, socket] : sockets_) close_socket(socket);
  sockets_.clear();
  settings_ = settings;
  // The forwarder is kept only in real-socket mode, so forward_to_loopback, reached only in that
  // mode, always finds one.
  forwarder_ = settings.real_sockets ? std::move(forwarder) : nullptr;
}

NetAnswer Network::net_info(u64 capacity) const {
  if (capacity < kInfoSize) return {ERR_INVALID, {}};
  std::vector<std::uint8_t> record(kInfoSize, 0);
  std::copy(std::begin(kMac), std::end(kMac), record.begin() + kNetInfoMac);
  std::copy(std::begin(kOwnAddress), std::end(kOwnAddress), record.begin() + kNetInfoAddress);
  std::copy(std::begin(kPeerAddress), std::end(kPeerAddress), record.begin() + kNetInfoGateway);
  record[kNetInfoPrefix] = kPrefixLength;
  // Little-endian, low byte first: 1500 is 0x05DC, stored as 0xDC then 0x05.
  record[kNetInfoMtu] = std::uint8_t(kMtu & 0xFF);
  record[kNetInfoMtu + 1] = std::uint8_t(kMtu >> 8);
  record[kNetInfoLink] = faults.link_down ? 0 : kLinkUp;  // fault: hook
  return {kInfoSize, std::move(record)};
}

u64 Network::udp_bind(u64 pid, u64 port) {
  if (port == 0 || port > 0xFFFF) return ERR_INVALID;
  u64 held = 0;
  // One pass both refuses a port that any process has bound and counts the sockets this pid holds.
  for (const auto& [key, socket] : sockets_) {
    if (socket.port == port) return ERR_INVALID;
    if (key.first == pid) ++held;
  }
  // The max_real_sockets limit applies only in real-socket mode; otherwise the handle range alone
  // caps a process at 65 sockets.
  if (settings_.real_sockets && held >= settings_.max_real_sockets) return ERR_INVALID;
  // Takes the lowest free handle, so closed handles are reused: a process holding 0 and 2 gets 1.
  for (u64 handle = 0; handle <= kLargestHandle; ++handle) {
    if (sockets_.contains({pid, handle})) continue;
    sockets_[{pid, handle}].port = std::uint16_t(port);
    return handle;
  }
  return ERR_INVALID;
}

u64 Network::udp_send(u64 pid, u64 handle, std::span<const std::uint8_t> record) {
  Socket* socket = find(pid, handle);
  if (socket == nullptr) return ERR_INVALID;
  // Checked again here because this method can be called with any record, not only through
  // call_udp_send.
  if (record.size() < kHeaderSize || record.size() > kMaxSendRecord) return ERR_INVALID;
  // Little-endian port: bytes 07 00 read as 7.
  const std::uint16_t port = std::uint16_t(record[kUdpPort] | (record[kUdpPort + 1] << 8));
  if (!std::equal(std::begin(kPeerAddress), std::end(kPeerAddress), record.begin() + kUdpAddress) ||
      port != kPeerPort)
    return ERR_INVALID;
  // The payload is everything after the address and port bytes; a record of exactly the header
  // size sends an empty payload.
  const std::span<const std::uint8_t> payload = record.subspan(kHeaderSize);

  if (settings_.real_sockets) return forward_to_loopback(*socket, payload);

  // The simulated peer answers at once, so the echo must have room now.
  if (socket->waiting.size() >= kQueueLimit) return ERR_TIMED_OUT;
  Datagram echo{{}, kPeerPort, {payload.begin(), payload.end()}};
  std::copy(std::begin(kPeerAddress), std::end(kPeerAddress), echo.source);
  if (faults.echo_wrong_source) echo.source[3] = 3;  // fault: hook
  if (faults.echo_first_byte_changed && !echo.payload.empty()) echo.payload[0] ^= 0x20;  // fault: hook
  // fault: hook (the UDP header's 8 bytes taken off a length that no longer holds them)
  if (faults.echo_tail_cut) echo.payload.resize(echo.payload.size() > 8 ? echo.payload.size() - 8 : 0);
  if (faults.datagrams_lost) return payload.size();  // fault: hook
  socket->waiting.push_back(std::move(echo));
  return payload.size();
}

NetAnswer Network::udp_recv(u64 pid, u64 handle, u64 capacity) {
  NetAnswer answer;
  // This delivery copies the record and always answers 0, so the datagram always leaves the queue.
  answer.result = udp_recv(pid, handle, capacity, [&](std::span<const std::uint8_t> record) {
    answer.bytes.assign(record.begin(), record.end());
    return u64{0};
  });
  return answer;
}

u64 Network::udp_recv(u64 pid, u64 handle, u64 capacity, const Deliver& deliver) {
  Socket* socket = find(pid, handle);
  if (socket == nullptr) return ERR_INVALID;
  // The link is read only when the queue is empty, so echoes already queued are handed out first,
  // in order.
  if (socket->waiting.empty()) collect_from_loopback(*socket);
  if (socket->waiting.empty()) return ERR_TIMED_OUT;

  const Datagram& datagram = socket->waiting.front();
  // With a 6-byte header, a 5-byte payload makes an 11-byte record; a capacity of 10 drops it and
  // answers 11.
  const u64 length = kHeaderSize + datagram.payload.size();
  // Truncating would hand the program a damaged datagram as a good one.
  if (length > capacity) {
    socket->waiting.pop_front();
    return length;
  }

  std::vector<std::uint8_t> record(std::begin(datagram.source), std::end(datagram.source));
  record.push_back(std::uint8_t(datagram.port & 0xFF));
  record.push_back(std::uint8_t(datagram.port >> 8));
  record.insert(record.end(), datagram.payload.begin(), datagram.payload.end());
  // The datagram is popped only after a successful delivery, so a failed store keeps it at the
  // front.
  if (const u64 error = deliver(record); error != 0) return error;
  socket->waiting.pop_front();
  return length;
}

u64 Network::udp_close(u64 pid, u64 handle) {
  auto it = sockets_.find({pid, handle});
  if (it == sockets_.end()) return ERR_INVALID;
  // The link and queue are released before the map entry goes, which also frees the port for
  // udp_bind.
  close_socket(it->second);
  sockets_.erase(it);
  return 0;
}

NetAnswer Network::net_resolve(std::string_view name) const {
  if (name.empty() || name.size() > kMaxNameLength) return {ERR_INVALID, {}};
  // Only the exact host name resolves; the comparison is case-sensitive and byte for byte.
  if (name != kHostName || faults.resolver_fails) return {ERR_NOT_FOUND, {}};  // fault: hook
  std::vector<std::uint8_t> address(std::begin(kOwnAddress), std::end(kOwnAddress));
  if (faults.resolver_byte_reversed) std::reverse(address.begin(), address.end());  // fault: hook
  return {4, std::move(address)};
}

void Network::end_process(u64 pid) {
  // Keys sort by pid, then handle, so a pid's sockets are contiguous starting from (pid, 0); the
  // loop stops at the first key of another pid.
  auto it = sockets_.lower_bound({pid, 0});
  while (it != sockets_.end() && it->first.first == pid) {
    close_socket(it->second);
    it = sockets_.erase(it);
  }
}

Network::Socket* Network::find(u64 pid, u64 handle) {
  auto it = sockets_.find({pid, handle});
  return it == sockets_.end() ? nullptr : &it->second;
}

void Network::close_socket(Socket& socket) {
  socket.link.reset();
  socket.waiting.clear();
}

// A link that cannot be had now answers ERR_TIMED_OUT, so the program
// retries within its own budget.
u64 Network::forward_to_loopback(Socket& socket, std::span<const std::uint8_t> payload) {
  // The link is opened on the first send and kept; a failed open is retried on the next send.
  if (!socket.link) socket.link = forwarder_->open();
  if (!socket.link) return ERR_TIMED_OUT;
  return socket.link->send(payload);
}

// Moves what the echo server sent back into the socket's queue, as
// datagrams from the peer; anything longer than a payload can be is dropped.
void Network::collect_from_loopback(Socket& socket) {
  if (!socket.link) return;
  // Stops once the queue is full, leaving the remaining datagrams on the link for a later receive.
  while (socket.waiting.size() < kQueueLimit) {
    std::optional<std::vector<std::uint8_t>> payload = socket.link->receive();
    if (!payload) return;
    // An oversized datagram is skipped, and reading continues with the next one.
    if (payload->size() > kMaxPayload) continue;
    Datagram echo{{}, kPeerPort, std::move(*payload)};
    std::copy(std::begin(kPeerAddress), std::end(kPeerAddress), echo.source);
    socket.waiting.push_back(std::move(echo));
  }
}

}  // namespace sim
