// The host's real-socket forwarder under the network model: a probe goes
// to a UDP echo server on 127.0.0.1 and comes back from the peer, and no
// other loopback sender passes for the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/loopback_echo.hpp"
#include "loopback_udp.hpp"
#include "model/network.hpp"

namespace {

using sim::ERR_INVALID;
using sim::ERR_TIMED_OUT;
using sim::Network;
using sim::u64;
using ByteString = std::vector<std::uint8_t>;
using Address = std::array<std::uint8_t, 4>;

constexpr std::string_view kProbe = "velmora-os-v0.8-udp-probe";
constexpr Address kPeer = {10, 0, 2, 2};
constexpr u64 kPid = 7;

ByteString record_to(Address address, std::uint8_t port_low, std::uint8_t port_high, std::string_view payload) {
  ByteString record(address.begin(), address.end());
  record.push_back(port_low);
  record.push_back(port_high);
  record.insert(record.end(), payload.begin(), payload.end());
  return record;
}

ByteString to_peer(std::string_view payload) { return record_to(kPeer, 7, 0, payload); }
ByteString echo_of(std::string_view payload) { return to_peer(payload); }

// A network in real-socket mode forwarding to the server's port.
std::unique_ptr<Network> forwarding_to(std::uint16_t port) {
  auto net = std::make_unique<Network>();
  net->configure({true, port}, std::make_shared<sim::host::LoopbackEchoForwarder>(port));
  return net;
}

using LoopbackEchoServer = loopback::UdpServer;

// Polls for up to two seconds; the loopback echo takes microseconds.
sim::NetAnswer receive_within(Network& net, u64 pid, u64 handle, u64 capacity) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    sim::NetAnswer answer = net.udp_recv(pid, handle, capacity);
    if (answer.result != ERR_TIMED_OUT) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {ERR_TIMED_OUT, {}};
}

TEST(RealSockets, ProbeTravelsThroughTheLoopbackServerAndBackFromThePeer) {
  LoopbackEchoServer server;
  auto network = forwarding_to(server.port());
  Network& net = *network;
  const u64 socket = net.udp_bind(kPid, 40100);
  // Refused destinations first: had either been forwarded, the server would
  // see it before the probe.
  EXPECT_EQ(net.udp_send(kPid, socket, record_to({10, 0, 2, 3}, 7, 0, "stray")), ERR_INVALID);
  EXPECT_EQ(net.udp_send(kPid, socket, record_to(kPeer, 9, 0, "stray")), ERR_INVALID);
  ASSERT_EQ(net.udp_send(kPid, socket, to_peer(kProbe)), 25u);

  const sim::NetAnswer echo = receive_within(net, kPid, socket, 256);
  ASSERT_EQ(echo.result, 31u);
  EXPECT_EQ(echo.bytes, echo_of(kProbe));

  const std::vector<LoopbackEchoServer::Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, kProbe);
  EXPECT_EQ(seen[0].from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(RealSockets, OtherLoopbackSendersDoNotPassForThePeer) {
  LoopbackEchoServer server;
  auto network = forwarding_to(server.port());
  Network& net = *network;
  const u64 socket = net.udp_bind(kPid, 40100);
  ASSERT_EQ(net.udp_send(kPid, socket, to_peer("first")), 5u);
  ASSERT_EQ(receive_within(net, kPid, socket, 256).bytes, echo_of("first"));

  // Aim a forged reply at the host socket the model forwards through.
  const std::vector<LoopbackEchoServer::Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  const int forger = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(forger, 0);
  ASSERT_EQ(::sendto(forger, "forged", 6, 0, reinterpret_cast<const sockaddr*>(&seen[0].from),
                     sizeof seen[0].from),
            6);
  ::close(forger);

  ASSERT_EQ(net.udp_send(kPid, socket, to_peer("second")), 6u);
  EXPECT_EQ(receive_within(net, kPid, socket, 256).bytes, echo_of("second"));
  EXPECT_EQ(net.udp_recv(kPid, socket, 256).result, ERR_TIMED_OUT);
}

}  // namespace
