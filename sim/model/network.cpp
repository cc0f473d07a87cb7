#include "model/network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

Network::Network(NetworkSettings settings) { configure(settings); }

Network::~Network() {
  for (auto& [key, socket] : sockets_) close_socket(socket);
}

void Network::configure(NetworkSettings settings) {
  if (settings.real_sockets && settings.loopback_echo_port == 0)
    throw std::invalid_argument("real-socket mode needs the loopback echo port");
  for (auto& [key, socket] : sockets_) close_socket(socket);
  sockets_.clear();
  settings_ = settings;
}

NetAnswer Network::net_info(u64 capacity) const {
  if (capacity < kInfoSize) return {ERR_INVALID, {}};
  std::vector<std::uint8_t> record(kInfoSize, 0);
  std::copy(std::begin(kMac), std::end(kMac), record.begin() + kNetInfoMac);
  std::copy(std::begin(kOwnAddress), std::end(kOwnAddress), record.begin() + kNetInfoAddress);
  std::copy(std::begin(kPeerAddress), std::end(kPeerAddress), record.begin() + kNetInfoGateway);
  record[kNetInfoPrefix] = kPrefixLength;
  record[kNetInfoMtu] = std::uint8_t(kMtu & 0xFF);
  record[kNetInfoMtu + 1] = std::uint8_t(kMtu >> 8);
  record[kNetInfoLink] = kLinkUp;
  return {kInfoSize, std::move(record)};
}

u64 Network::udp_bind(u64 pid, u64 port) {
  if (port == 0 || port > 0xFFFF) return ERR_INVALID;
  for (const auto& [key, socket] : sockets_)
    if (socket.port == port) return ERR_INVALID;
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
  if (record.size() < kHeaderSize || record.size() > kMaxSendRecord) return ERR_INVALID;
  const std::uint16_t port = std::uint16_t(record[kUdpPort] | (record[kUdpPort + 1] << 8));
  if (!std::equal(std::begin(kPeerAddress), std::end(kPeerAddress), record.begin() + kUdpAddress) ||
      port != kPeerPort)
    return ERR_INVALID;
  const std::span<const std::uint8_t> payload = record.subspan(kHeaderSize);

  if (settings_.real_sockets) return forward_to_loopback(*socket, payload);

  // The simulated peer answers at once, so the echo must have room now.
  if (socket->waiting.size() >= kQueueLimit) return ERR_TIMED_OUT;
  Datagram echo{{}, kPeerPort, {payload.begin(), payload.end()}};
  std::copy(std::begin(kPeerAddress), std::end(kPeerAddress), echo.source);
  socket->waiting.push_back(std::move(echo));
  return payload.size();
}

NetAnswer Network::udp_recv(u64 pid, u64 handle, u64 capacity) {
  NetAnswer answer;
  answer.result = udp_recv(pid, handle, capacity, [&](std::span<const std::uint8_t> record) {
    answer.bytes.assign(record.begin(), record.end());
    return u64{0};
  });
  return answer;
}

u64 Network::udp_recv(u64 pid, u64 handle, u64 capacity, const Deliver& deliver) {
  Socket* socket = find(pid, handle);
  if (socket == nullptr) return ERR_INVALID;
  if (socket->waiting.empty()) collect_from_loopback(*socket);
  if (socket->waiting.empty()) return ERR_TIMED_OUT;

  const Datagram& datagram = socket->waiting.front();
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
  if (const u64 error = deliver(record); error != 0) return error;
  socket->waiting.pop_front();
  return length;
}

u64 Network::udp_close(u64 pid, u64 handle) {
  auto it = sockets_.find({pid, handle});
  if (it == sockets_.end()) return ERR_INVALID;
  close_socket(it->second);
  sockets_.erase(it);
  return 0;
}

NetAnswer Network::net_resolve(std::string_view name) const {
  if (name.empty() || name.size() > kMaxNameLength) return {ERR_INVALID, {}};
  if (name != kHostName) return {ERR_NOT_FOUND, {}};
  return {4, {std::begin(kOwnAddress), std::end(kOwnAddress)}};
}

void Network::end_process(u64 pid) {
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
  if (socket.host_fd >= 0) ::close(socket.host_fd);
  socket.host_fd = -1;
  socket.waiting.clear();
}

// The host socket is bound to 127.0.0.1 and every datagram it sends is
// addressed to 127.0.0.1: no path leads off the machine. A host socket that
// cannot be had or cannot take the datagram now answers ERR_TIMED_OUT, so
// the program retries within its own budget.
u64 Network::forward_to_loopback(Socket& socket, std::span<const std::uint8_t> payload) {
  if (socket.host_fd < 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return ERR_TIMED_OUT;
    const sockaddr_in local = loopback(0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return ERR_TIMED_OUT;
    }
    socket.host_fd = fd;
  }
  const sockaddr_in server = loopback(settings_.loopback_echo_port);
  const ssize_t sent = ::sendto(socket.host_fd, payload.data(), payload.size(), 0,
                                reinterpret_cast<const sockaddr*>(&server), sizeof server);
  if (sent == ssize_t(payload.size())) return payload.size();
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS ||
                   errno == EINTR))
    return ERR_TIMED_OUT;
  return ERR_INVALID;
}

// Moves what the echo server sent back into the socket's queue, as datagrams
// from the peer. Anything from another loopback sender, and anything longer
// than a payload can be, is dropped: it must not pass for the peer's echo.
void Network::collect_from_loopback(Socket& socket) {
  if (socket.host_fd < 0) return;
  std::uint8_t buffer[kMaxPayload + 1];
  while (socket.waiting.size() < kQueueLimit) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t received = ::recvfrom(socket.host_fd, buffer, sizeof buffer, MSG_TRUNC,
                                        reinterpret_cast<sockaddr*>(&from), &from_length);
    if (received < 0) return;  // nothing waiting (EAGAIN) or a host error: no datagram
    const sockaddr_in server = loopback(settings_.loopback_echo_port);
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != server.sin_addr.s_addr ||
        from.sin_port != server.sin_port || u64(received) > kMaxPayload)
      continue;
    Datagram echo{{}, kPeerPort, {buffer, buffer + received}};
    std::copy(std::begin(kPeerAddress), std::end(kPeerAddress), echo.source);
    socket.waiting.push_back(std::move(echo));
  }
}

}  // namespace sim
