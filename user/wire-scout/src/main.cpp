// wire-scout: the network end to end, from a program that holds the network
// right. It reads the interface, binds UDP port 40100, echoes one datagram
// off port 7 of the peer 10.0.2.2, closes the socket and resolves the
// published host name. The first stage that fails prints its marker and
// exits with that stage's status. A passing run prints
//   WIRESCOUT-IFACE mac=<6 hex bytes> ip=<address> link_up=<link byte>
//   WIRESCOUT-BOUND port=40100
//   WIRESCOUT-ECHO-OK bytes=25 from=10.0.2.2
//   WIRESCOUT-RESOLVE-OK name=velmora.local address=<address>
//   WIRESCOUT-OK
// and exits with status 0.
#include "lib.hpp"

using namespace basalt;

namespace {

constexpr u64 INFO_RESULT = sizeof(NetInfo);  // 20
constexpr u16 LOCAL_PORT = 40100;
constexpr u64 LARGEST_HANDLE = 64;
constexpr u16 PEER_PORT = 7;
constexpr u32 ATTEMPTS = 200000;
constexpr u64 RECV_CAPACITY = 256;
constexpr u64 RESOLVE_RESULT = 4;

constexpr Ipv4 peer_address() { return Ipv4{{10, 0, 2, 2}}; }
Bytes probe_payload() { return "velmora-os-v0.8-udp-probe"_b; }
Bytes host_name() { return "velmora.local"_b; }

[[noreturn]] void fail(Bytes marker, u64 status) {
  write(marker);
  exit(status);
}

void print_interface(const NetInfo& info) {
  write("WIRESCOUT-IFACE mac="_b);
  const Bytes mac(info.mac);
  for (u64 i = 0; i < mac.size(); ++i) {
    if (i != 0) write(":"_b);
    write_hex8(mac[i]);
  }
  write(" ip="_b);
  write_ipv4(info.address);
  write(" link_up="_b);
  write_u64(info.link);
  write("\n"_b);
}

// Offers the probe until the kernel takes it. Every refusal with
// ERR_TIMED_OUT costs one yield and one attempt of the budget.
void send_probe(u64 socket) {
  u32 attempts_left = ATTEMPTS;
  for (;;) {
    const u64 sent = udp_send(socket, peer_address(), PEER_PORT, probe_payload());
    if (sent == probe_payload().size()) return;
    if (sent != ERR_TIMED_OUT) fail("WIRESCOUT-SEND-FAILED\n"_b, 4);
    yield_now();
    attempts_left = checked_sub32(attempts_left, 1);
    if (attempts_left == 0) fail("WIRESCOUT-SEND-TIMEOUT\n"_b, 4);
  }
}

// Polls until a record arrives and returns its length. A result above the
// capacity (ERR_TIMED_OUT and every other error code among them) is not a
// datagram; any other result, 0 included, is one.
u64 await_echo(u64 socket, MutBytes buffer) {
  u32 attempts_left = ATTEMPTS;
  for (;;) {
    const u64 length = udp_recv(socket, buffer);
    if (length <= buffer.size()) return length;
    yield_now();
    attempts_left = checked_sub32(attempts_left, 1);
    if (attempts_left == 0) fail("WIRESCOUT-RECV-TIMEOUT\n"_b, 5);
  }
}

// The first datagram is judged as it is: length, then payload, then source.
// A wrong one ends the run; it is never skipped for a later one.
void expect_echo(Bytes record, u64 length) {
  const Bytes payload = probe_payload();
  if (length != checked_add(UDP_HEADER, payload.size()))
    fail("WIRESCOUT-BAD-ECHO\n"_b, 6);
  if (!record.slice(UDP_HEADER, payload.size()).equals(payload))
    fail("WIRESCOUT-BAD-ECHO\n"_b, 6);
  const Ipv4 peer = peer_address();
  if (!record.first(4).equals(Bytes(peer.octets))) fail("WIRESCOUT-WRONG-SOURCE\n"_b, 7);
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  NetInfo info = {};
  if (net_info(info) != INFO_RESULT) fail("WIRESCOUT-INFO-FAILED\n"_b, 1);

  // Printed before the link is judged, so a down link still shows its line.
  print_interface(info);
  if (info.link == 0) fail("WIRESCOUT-LINK-DOWN\n"_b, 2);

  const u64 socket = udp_bind(LOCAL_PORT);
  if (socket > LARGEST_HANDLE) fail("WIRESCOUT-BIND-DENIED\n"_b, 3);
  write("WIRESCOUT-BOUND port="_b);
  write_u64(LOCAL_PORT);
  write("\n"_b);

  send_probe(socket);

  // Zeroed once, after the send: nothing a failed attempt leaves behind is
  // cleared before the next one.
  u8 received[RECV_CAPACITY] = {};
  const u64 length = await_echo(socket, MutBytes(received));
  expect_echo(Bytes(received), length);
  write("WIRESCOUT-ECHO-OK bytes="_b);
  write_u64(probe_payload().size());
  write(" from="_b);
  Ipv4 source = {};
  MutBytes(source.octets).copy_from(Bytes(received).first(4));
  write_ipv4(source);
  write("\n"_b);

  // The result is not judged: a failed close changes nothing for the rest.
  udp_close(socket);

  Ipv4 address = {};
  if (net_resolve(host_name(), address) != RESOLVE_RESULT)
    fail("WIRESCOUT-RESOLVE-FAILED\n"_b, 8);
  write("WIRESCOUT-RESOLVE-OK name="_b);
  write(host_name());
  write(" address="_b);
  write_ipv4(address);
  write("\n"_b);
  write("WIRESCOUT-OK\n"_b);
  exit(0);
}
