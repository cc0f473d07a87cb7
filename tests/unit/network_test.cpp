/*
 * These tests exercise the model network directly, without the kernel. They cover the interface
 * record, a simulated peer that echoes each valid send record into the sending socket's queue, the
 * rules for send records, per-process socket handles and ports, and the resolver. Most tests build
 * a fresh Network, and its calls take a pid and a handle and answer with a result code or a
 * NetAnswer of result and bytes. The RealSockets tests give the network a host echo server port
 * instead. Sends then travel over loopback UDP and replies arrive later, which is why those tests
 * poll with receive_within.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_udp.hpp"
#include "model/network.hpp"

namespace {

using sim::ERR_INVALID;
using sim::ERR_NOT_FOUND;
using sim::ERR_TIMED_OUT;
using sim::Network;
using sim::u64;
using ByteString = std::vector<std::uint8_t>;
using Address = std::array<std::uint8_t, 4>;

// The probe payload is 25 bytes, so its send returns 25, and its echo, the 6 header bytes plus the
// payload, is 31 bytes.
constexpr std::string_view kProbe = "velmora-os-v0.8-udp-probe";
// The one destination the tests show being accepted: the gateway address from the interface
// record, on port 7.
constexpr Address kPeer = {10, 0, 2, 2};
// The network keys handles by pid, so any value serves here.
constexpr u64 kPid = 7;

ByteString bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A send record: address, port as it would be stored (little-endian), payload.
ByteString record_to(Address address, std::uint8_t port_low, std::uint8_t port_high,
                     std::string_view payload) {
  // The record is four address bytes, two port bytes with the low byte first, then the payload.
  // This six-byte header is why every echo is the payload size plus 6.
  ByteString record(address.begin(), address.end());
  record.push_back(port_low);
  record.push_back(port_high);
  record.insert(record.end(), payload.begin(), payload.end());
  return record;
}

// Port 7 is written as low byte 7 and high byte 0.
ByteString to_peer(std::string_view payload) { return record_to(kPeer, 7, 0, payload); }

// What the echo of a payload looks like in the receive buffer.
ByteString echo_of(std::string_view payload) { return to_peer(payload); }

// net_info needs a capacity of at least 20 and then returns the whole 20-byte record. A capacity
// of 19 is refused with ERR_INVALID and no bytes.
TEST(NetInfo, RecordHoldsTheInterface) {
  Network net;
  const sim::NetAnswer info = net.net_info(20);
  EXPECT_EQ(info.result, 20u);
  const ByteString expected = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56,  // MAC
                               10,   0,    2,    15,                // address
                               10,   0,    2,    2,                 // gateway
                               24,                                  // prefix length
                               0xDC, 0x05,                          // MTU 1500
                               0,    0,                             // zero
                               1};                                  // link up
  EXPECT_EQ(info.bytes, expected);

  const sim::NetAnswer small = net.net_info(19);
  EXPECT_EQ(small.result, ERR_INVALID);
  EXPECT_TRUE(small.bytes.empty());
}

// The echo comes back as a record from the peer's address and port, byte for byte what was sent.
// This holds for the 25-byte probe, an empty payload and the maximum 1024-byte payload. The send
// returns the payload length, the receive returns 6 more, and the next receive answers
// ERR_TIMED_OUT.
TEST(SimulatedPeer, EchoesFromItsOwnAddressAndPort) {
  Network net;
  const u64 socket = net.udp_bind(kPid, 40100);
  ASSERT_EQ(socket, 0u);
  const std::string longest(1024, 'x');
  for (std::string_view payload : {kProbe, std::string_view(), std::string_view(longest)}) {
    SCOPED_TRACE(payload.size());
    EXPECT_EQ(net.udp_send(kPid, socket, to_peer(payload)), payload.size());
    // 1030 is the 6 header bytes plus the 1024-byte maximum payload, so even the longest echo
    // fits.
    const sim::NetAnswer echo = net.udp_recv(kPid, socket, 1030);
    EXPECT_EQ(echo.result, 6 + payload.size());
    EXPECT_EQ(echo.bytes, echo_of(payload));
    EXPECT_EQ(net.udp_recv(kPid, socket, 1030).result, ERR_TIMED_OUT);
  }
}

TEST(SimulatedPeer, ProbeEchoIntoTheProbeBuffer) {
  Network net;
  const u64 socket = net.udp_bind(kPid, 40100);
  ASSERT_EQ(net.udp_send(kPid, socket, to_peer(kProbe)), 25u);
  const sim::NetAnswer echo = net.udp_recv(kPid, socket, 256);
  ASSERT_EQ(echo.result, 31u);
  ByteString expected = {10, 0, 2, 2, 7, 0};
  expected.insert(expected.end(), kProbe.begin(), kProbe.end());
  EXPECT_EQ(echo.bytes, expected);
}

// A capacity of 30 is one short of the 31-byte echo. The receive still reports 31 but stores
// nothing and drops the datagram, so the next receive times out. A capacity of exactly 31 delivers
// it whole.
TEST(SimulatedPeer, RecordLongerThanTheBufferIsDiscardedUnstored) {
  Network net;
  const u64 socket = net.udp_bind(kPid, 40100);
  ASSERT_EQ(net.udp_send(kPid, socket, to_peer(kProbe)), 25u);
  const sim::NetAnswer too_long = net.udp_recv(kPid, socket, 30);
  EXPECT_EQ(too_long.result, 31u);  // above the capacity: not a datagram to the caller
  EXPECT_TRUE(too_long.bytes.empty());
  EXPECT_EQ(net.udp_recv(kPid, socket, 256).result, ERR_TIMED_OUT);

  ASSERT_EQ(net.udp_send(kPid, socket, to_peer(kProbe)), 25u);
  const sim::NetAnswer exact = net.udp_recv(kPid, socket, 31);
  EXPECT_EQ(exact.result, 31u);
  EXPECT_EQ(exact.bytes, echo_of(kProbe));
}

// The queue holds kQueueLimit echoes. A send past that answers ERR_TIMED_OUT, and one receive
// makes room again. Echoes come out in send order, with "late" after all the earlier ones.
TEST(SimulatedPeer, EchoesKeepTheirOrderAndAFullQueueRefusesForNow) {
  Network net;
  const u64 socket = net.udp_bind(kPid, 40100);
  for (std::size_t i = 0; i < Network::kQueueLimit; ++i) {
    const std::string payload = "m" + std::to_string(i);
    ASSERT_EQ(net.udp_send(kPid, socket, to_peer(payload)), payload.size());
  }
  EXPECT_EQ(net.udp_send(kPid, socket, to_peer("late")), ERR_TIMED_OUT);
  EXPECT_EQ(net.udp_recv(kPid, socket, 256).bytes, echo_of("m0"));
  EXPECT_EQ(net.udp_send(kPid, socket, to_peer("late")), 4u);
  for (std::size_t i = 1; i < Network::kQueueLimit; ++i)
    EXPECT_EQ(net.udp_recv(kPid, socket, 256).bytes, echo_of("m" + std::to_string(i)));
  EXPECT_EQ(net.udp_recv(kPid, socket, 256).bytes, echo_of("late"));
}

TEST(UdpSend, MalformedRecordsAndOtherDestinationsAreRefused) {
  const std::string too_long(1025, 'x');
  const struct {
    const char* what;
    ByteString record;
  } cases[] = {
      {"no record", {}},
      {"shorter than the header", {10, 0, 2, 2, 7}},
      {"payload over 1024 bytes", to_peer(too_long)},
      {"another host", record_to({10, 0, 2, 3}, 7, 0, kProbe)},
      {"the interface itself", record_to({10, 0, 2, 15}, 7, 0, kProbe)},
      {"loopback", record_to({127, 0, 0, 1}, 7, 0, kProbe)},
      {"another port of the peer", record_to(kPeer, 9, 0, kProbe)},
      {"port 7 stored big-endian", record_to(kPeer, 0, 7, kProbe)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Network net;
    const u64 socket = net.udp_bind(kPid, 40100);
    EXPECT_EQ(net.udp_send(kPid, socket, c.record), ERR_INVALID);
    // A capacity of 2048 fits any record, so a timeout here means nothing was queued.
    EXPECT_EQ(net.udp_recv(kPid, socket, 2048).result, ERR_TIMED_OUT);
  }
}

// Handles run from 0 through 64, 65 per process, so the 66th bind is refused. After handle 10
// closes, the next bind reuses 10, and a second pid starts again at 0. The highest handle, 64,
// sends and receives like any other.
TEST(Sockets, HandlesRunFromZeroToSixtyFourPerProcess) {
  Network net;
  for (u64 handle = 0; handle <= 64; ++handle)
    ASSERT_EQ(net.udp_bind(1, 1000 + handle), handle);
  EXPECT_EQ(net.udp_bind(1, 2000), ERR_INVALID);  // a 66th socket

  EXPECT_EQ(net.udp_close(1, 10), 0u);
  EXPECT_EQ(net.udp_bind(1, 2000), 10u);  // the lowest free handle again
  EXPECT_EQ(net.udp_bind(2, 3000), 0u);   // handles are counted per process

  EXPECT_EQ(net.udp_send(1, 64, to_peer(kProbe)), 25u);
  EXPECT_EQ(net.udp_recv(1, 64, 256).bytes, echo_of(kProbe));
}

// A port belongs to one socket across all pids until that socket closes. Ports 0 and 65536 and a
// huge value are refused, while 65535 is accepted.
TEST(Sockets, PortsAreBoundOnceAcrossProcesses) {
  Network net;
  ASSERT_EQ(net.udp_bind(1, 40100), 0u);
  EXPECT_EQ(net.udp_bind(1, 40100), ERR_INVALID);
  EXPECT_EQ(net.udp_bind(2, 40100), ERR_INVALID);
  ASSERT_EQ(net.udp_close(1, 0), 0u);
  EXPECT_EQ(net.udp_bind(2, 40100), 0u);

  for (u64 port : {u64{0}, u64{65536}, ~u64{7}}) EXPECT_EQ(net.udp_bind(1, port), ERR_INVALID) << port;
  EXPECT_EQ(net.udp_bind(1, 65535), 0u);
}

// A handle is looked up under the calling pid. Pid 2 using pid 1's handle 0 gets ERR_INVALID for
// send, receive and close, and so does handle 65, one past the range. These failed calls leave the
// queued echo in place, and a second close of the same handle fails.
TEST(Sockets, OnlyTheOwnerReachesASocket) {
  Network net;
  ASSERT_EQ(net.udp_bind(1, 40100), 0u);
  ASSERT_EQ(net.udp_send(1, 0, to_peer(kProbe)), 25u);

  EXPECT_EQ(net.udp_send(2, 0, to_peer(kProbe)), ERR_INVALID);
  EXPECT_EQ(net.udp_recv(2, 0, 256).result, ERR_INVALID);
  EXPECT_EQ(net.udp_close(2, 0), ERR_INVALID);
  EXPECT_EQ(net.udp_recv(1, 65, 256).result, ERR_INVALID);

  EXPECT_EQ(net.udp_recv(1, 0, 256).bytes, echo_of(kProbe));
  EXPECT_EQ(net.udp_close(1, 0), 0u);
  EXPECT_EQ(net.udp_close(1, 0), ERR_INVALID);
}

// Closing discards queued echoes, so a new socket on the same port and handle starts with an empty
// queue.
TEST(Sockets, ClosingDropsWaitingEchoes) {
  Network net;
  ASSERT_EQ(net.udp_bind(1, 40100), 0u);
  ASSERT_EQ(net.udp_send(1, 0, to_peer(kProbe)), 25u);
  ASSERT_EQ(net.udp_close(1, 0), 0u);
  ASSERT_EQ(net.udp_bind(1, 40100), 0u);
  EXPECT_EQ(net.udp_recv(1, 0, 256).result, ERR_TIMED_OUT);
}

// end_process closes every socket of that pid and frees their ports. Another pid's socket keeps
// its port and its waiting echo.
TEST(Sockets, EndingAProcessClosesOnlyItsSockets) {
  Network net;
  // ASSERT_LE only checks that a valid handle came back; the loop below expects these three binds
  // on a fresh network to have taken handles 0, 1 and 2.
  for (u64 port : {40100, 40101, 40102}) ASSERT_LE(net.udp_bind(1, port), 64u);
  ASSERT_EQ(net.udp_bind(2, 40200), 0u);
  ASSERT_EQ(net.udp_send(2, 0, to_peer(kProbe)), 25u);

  net.end_process(1);
  for (u64 handle : {0, 1, 2}) EXPECT_EQ(net.udp_recv(1, handle, 256).result, ERR_INVALID);
  EXPECT_EQ(net.udp_bind(3, 40100), 0u);  // its ports are free again
  EXPECT_EQ(net.udp_bind(3, 40200), ERR_INVALID);
  EXPECT_EQ(net.udp_recv(2, 0, 256).bytes, echo_of(kProbe));
}

// The published name resolves to the interface address. A missing letter, a trailing dot, an
// embedded NUL or a dotted address each give ERR_NOT_FOUND. An empty name and a 256-byte name give
// ERR_INVALID, and no failure returns bytes.
TEST(Resolver, OnlyThePublishedNameResolves) {
  Network net;
  const sim::NetAnswer found = net.net_resolve("velmora.local");
  EXPECT_EQ(found.result, 4u);
  EXPECT_EQ(found.bytes, (ByteString{10, 0, 2, 15}));

  const std::string too_long(256, 'a');
  const struct {
    std::string_view name;
    u64 result;
  } misses[] = {
      {"velmora.loca", ERR_NOT_FOUND},
      {"velmora.local.", ERR_NOT_FOUND},
      {std::string_view("velmora.local\0", 14), ERR_NOT_FOUND},
      {"10.0.2.15", ERR_NOT_FOUND},
      {"", ERR_INVALID},
      {too_long, ERR_INVALID},
  };
  for (const auto& miss : misses) {
    const sim::NetAnswer answer = net.net_resolve(miss.name);
    EXPECT_EQ(answer.result, miss.result) << miss.name.size();
    EXPECT_TRUE(answer.bytes.empty());
  }
}

using LoopbackEchoServer = loopback::UdpServer;

// Polls for up to two seconds; the loopback echo takes microseconds.
sim::NetAnswer receive_within(Network& net, u64 pid, u64 handle, u64 capacity) {
  // The loop makes up to 2000 attempts with a one-millisecond sleep between them. Any answer other
  // than ERR_TIMED_OUT, including an error, ends the wait at once.
  for (int attempt = 0; attempt < 2000; ++attempt) {
    sim::NetAnswer answer = net.udp_recv(pid, handle, capacity);
    if (answer.result != ERR_TIMED_OUT) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // After the last attempt the caller sees the same timeout a model receive would give.
  return {ERR_TIMED_OUT, {}};
}

// Asking for real sockets with echo port 0 makes the constructor throw std::invalid_argument.
TEST(RealSockets, NeedTheEchoServerPort) {
  EXPECT_THROW(Network(sim::NetworkSettings{true, 0}), std::invalid_argument);
}

TEST(RealSockets, ProbeTravelsThroughTheLoopbackServerAndBackFromThePeer) {
  LoopbackEchoServer server;
  Network net({true, server.port()});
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

// After one round trip, the server's record of the sender gives the address of the host socket the
// model forwards through. A datagram sent there from a new socket must not be queued as an echo.
TEST(RealSockets, OtherLoopbackSendersDoNotPassForThePeer) {
  LoopbackEchoServer server;
  Network net({true, server.port()});
  const u64 socket = net.udp_bind(kPid, 40100);
  ASSERT_EQ(net.udp_send(kPid, socket, to_peer("first")), 5u);
  ASSERT_EQ(receive_within(net, kPid, socket, 256).bytes, echo_of("first"));

  // Aim a forged reply at the host socket the model forwards through.
  const std::vector<LoopbackEchoServer::Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  const int forger = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(forger, 0);
  // The forged datagram is sent to the address the server saw as the sender of "first".
  ASSERT_EQ(::sendto(forger, "forged", 6, 0, reinterpret_cast<const sockaddr*>(&seen[0].from),
                     sizeof seen[0].from),
            6);
  ::close(forger);

  ASSERT_EQ(net.udp_send(kPid, socket, to_peer("second")), 6u);
  EXPECT_EQ(receive_within(net, kPid, socket, 256).bytes, echo_of("second"));
  // The forged bytes would have appeared before "second" or here; the timeout shows they never
  // reached the queue.
  EXPECT_EQ(net.udp_recv(kPid, socket, 256).result, ERR_TIMED_OUT);
}

}  // namespace
