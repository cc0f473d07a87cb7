#include "host/loopback_echo.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace sim::host {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

class LoopbackEchoLink : public EchoLink {
 public:
  LoopbackEchoLink(int fd, std::uint16_t server_port) : fd_(fd), server_(loopback(server_port)) {}
  ~LoopbackEchoLink() override { ::close(fd_); }

  // A host socket that cannot take the datagram now answers ERR_TIMED_OUT,
  // so the program retries within its own budget.
  u64 send(std::span<const std::uint8_t> payload) override {
    const ssize_t sent = ::sendto(fd_, payload.data(), payload.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
    if (sent == ssize_t(payload.size())) return payload.size();
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR))
      return ERR_TIMED_OUT;
    return ERR_INVALID;
  }

  // Anything from another loopback sender, and anything longer than a
  // payload can be, is dropped: it must not pass for the peer's echo.
  std::optional<std::vector<std::uint8_t>> receive() override {
    std::uint8_t buffer[Network::kMaxPayload + 1];
    for (;;) {
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t received = ::recvfrom(fd_, buffer, sizeof buffer, MSG_TRUNC,
                                          reinterpret_cast<sockaddr*>(&from), &from_length);
      if (received < 0) return std::nullopt;  // nothing waiting (EAGAIN) or a host error
      if (from.sin_family != AF_INET || from.sin_addr.s_addr != server_.sin_addr.s_addr ||
          from.sin_port != server_.sin_port || u64(received) > Network::kMaxPayload)
        continue;
      return std::vector<std::uint8_t>(buffer, buffer + received);
    }
  }

 private:
  int fd_;
  sockaddr_in server_;
};

}  // namespace

std::unique_ptr<EchoLink> LoopbackEchoForwarder::open() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  const sockaddr_in local = loopback(0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<LoopbackEchoLink>(fd, server_port_);
}

}  // namespace sim::host
