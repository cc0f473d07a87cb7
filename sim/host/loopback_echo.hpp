// The host side of the network's real-socket mode: each link is a host UDP
// socket bound to 127.0.0.1 that sends only to the echo server at
// 127.0.0.1 and the given port, and takes back only what that server sends.
// No path leads off the machine.
#pragma once

#include <cstdint>

#include "model/network.hpp"

namespace sim::host {

class LoopbackEchoForwarder : public EchoForwarder {
 public:
  explicit LoopbackEchoForwarder(std::uint16_t server_port) : server_port_(server_port) {}
  std::unique_ptr<EchoLink> open() override;

 private:
  std::uint16_t server_port_;
};

}  // namespace sim::host
