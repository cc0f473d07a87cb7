// The network programs under the stand-in kernel: wire-scout on the
// simulated echo peer and through a real UDP echo server on 127.0.0.1 that
// this table starts and stops itself, each of its stages and edges as one
// row of injected answers; wire-refusal refused by the kernel, with leaks
// injected, and run with the network right so that every call gets through.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "loopback_udp.hpp"
#include "model/calls.hpp"

namespace {

using e2e::Case;
using sim::Call;
using sim::ERR_DENIED;
using sim::ERR_INVALID;
using sim::ERR_NOT_FOUND;
using sim::ERR_TIMED_OUT;
using sim::Injection;
using sim::Profile;
using sim::u64;
using e2e::ByteString;
using e2e::named;

constexpr u64 kBudget = 200000;
const std::string kProbe = "velmora-os-v0.8-udp-probe";

// wire-scout's lines on a sound kernel.
const std::string kIface = "WIRESCOUT-IFACE mac=52:54:00:12:34:56 ip=10.0.2.15 link_up=1\n";
const std::string kBound = "WIRESCOUT-BOUND port=40100\n";
const std::string kEchoOk = "WIRESCOUT-ECHO-OK bytes=25 from=10.0.2.2\n";
const std::string kResolveOk = "WIRESCOUT-RESOLVE-OK name=velmora.local address=10.0.2.15\n";
const std::string kScoutOk = kIface + kBound + kEchoOk + kResolveOk + "WIRESCOUT-OK\n";

// Injected answers of wire-scout: to the nth matching call, or to every one.
Injection nth(Call call, u64 n, u64 result, std::optional<ByteString> bytes = std::nullopt) {
  return e2e::nth("wire-scout", call, n, result, std::move(bytes));
}
Injection every(Call call, u64 result, std::optional<ByteString> bytes = std::nullopt) {
  return e2e::every("wire-scout", call, result, std::move(bytes));
}
// Every call made on this socket handle (the first argument).
Injection on_handle(Call call, u64 handle, u64 result, std::optional<ByteString> bytes = std::nullopt) {
  return e2e::on_args("wire-scout", call, {handle, {}, {}}, result, std::move(bytes));
}
Injection refusal(Call call, u64 result) { return e2e::every("wire-refusal", call, result); }

// A received record: source address, source port (little-endian), payload.
ByteString record(ByteString source, std::string payload, std::uint8_t port_low = 7,
                  std::uint8_t port_high = 0) {
  ByteString bytes = std::move(source);
  bytes.push_back(port_low);
  bytes.push_back(port_high);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}
const ByteString kPeer = {10, 0, 2, 2};
ByteString echo() { return record(kPeer, kProbe); }

// The interface record of the stand-in kernel with a chosen MAC, address and
// link byte.
ByteString interface(ByteString mac, ByteString address, std::uint8_t link) {
  ByteString bytes = std::move(mac);
  bytes.insert(bytes.end(), address.begin(), address.end());
  bytes.insert(bytes.end(), {10, 0, 2, 2, 24, 0xDC, 0x05, 0, 0, link});
  return bytes;
}
const ByteString kMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const ByteString kAddress = {10, 0, 2, 15};

e2e::Program scout(std::string console, std::string end, std::map<std::string, u64> calls = {}) {
  return {.program = "wire-scout", .console = std::move(console), .end = std::move(end),
          .calls = std::move(calls)};
}

std::string refusal_lines(const std::string& outcomes) {
  // outcomes: one letter per call of net_info, udp_bind, udp_send, udp_recv,
  // net_resolve; 'o' refused, 'l' leaked.
  const char* labels[] = {"net_info", "udp_bind", "udp_send", "udp_recv", "net_resolve"};
  std::string text;
  for (std::size_t i = 0; i < 5; ++i)
    text += std::string(outcomes[i] == 'o' ? "WIREREFUSAL-OK call=" : "WIREREFUSAL-LEAK call=") +
            labels[i] + "\n";
  return text;
}

e2e::Program refuser(std::string console, std::string end, Profile profile = Profile::no_network) {
  return {.program = "wire-refusal", .console = std::move(console), .end = std::move(end),
          .profile = profile,
          .calls = {{"net_info", 1}, {"udp_bind", 1}, {"udp_send", 1}, {"udp_recv", 1},
                    {"net_resolve", 1}, {"udp_close", 1}}};
}

std::vector<Case> scout_cases() {
  const std::string through_echo = kIface + kBound + kEchoOk;
  const std::string bad_echo = kIface + kBound + "WIRESCOUT-BAD-ECHO\n";
  const std::map<std::string, u64> one_datagram = {{"udp_recv", 1}, {"yield_now", 0}, {"udp_close", 0}};
  std::vector<Case> cases = {
      {.name = "wire-scout: simulated peer, every stage passes",
       .programs = {scout(kScoutOk, "exit 0",
                          {{"net_info", 1}, {"udp_bind", 1}, {"udp_send", 1}, {"udp_recv", 1},
                           {"udp_close", 1}, {"net_resolve", 1}, {"yield_now", 0}})}},
      {.name = "wire-scout: net_info answering 19 fails the first stage",
       .programs = {scout("WIRESCOUT-INFO-FAILED\n", "exit 1", {{"udp_bind", 0}})},
       .inject = {every(Call::net_info, 19, interface(kMac, kAddress, 1))}},
      {.name = "wire-scout: link byte 0 prints the interface line, then link-down",
       .programs = {scout("WIRESCOUT-IFACE mac=52:54:00:12:34:56 ip=10.0.2.15 link_up=0\nWIRESCOUT-LINK-DOWN\n",
                          "exit 2", {{"udp_bind", 0}})},
       .inject = {every(Call::net_info, 20, interface(kMac, kAddress, 0))}},
      {.name = "wire-scout: link byte 2 counts as up and prints 2",
       .programs = {scout("WIRESCOUT-IFACE mac=52:54:00:12:34:56 ip=10.0.2.15 link_up=2\n" + kBound + kEchoOk +
                              kResolveOk + "WIRESCOUT-OK\n",
                          "exit 0")},
       .inject = {every(Call::net_info, 20, interface(kMac, kAddress, 2))}},
      {.name = "wire-scout: MAC bytes below 16 keep their leading zero",
       .programs = {scout("WIRESCOUT-IFACE mac=02:0a:ff:00:10:0f ip=192.168.7.1 link_up=1\n" + kBound + kEchoOk +
                              kResolveOk + "WIRESCOUT-OK\n",
                          "exit 0")},
       .inject = {every(Call::net_info, 20, interface({0x02, 0x0a, 0xff, 0x00, 0x10, 0x0f}, {192, 168, 7, 1}, 1))}},
  };

  // A bind answer of 0 or 64 is a handle, and the send and receive must use
  // it: they are answered only on that handle (the kernel itself never
  // issued it, so any other handle would fail the send).
  for (u64 handle : {u64{0}, u64{64}})
    cases.push_back({.name = "wire-scout: bind answering " + std::to_string(handle) +
                             " is the handle of the send and the receive",
                     .programs = {scout(kScoutOk, "exit 0", {{"udp_send", 1}, {"udp_recv", 1}})},
                     .inject = {every(Call::udp_bind, handle), on_handle(Call::udp_send, handle, 25),
                                on_handle(Call::udp_recv, handle, 31, echo())}});
  for (u64 answer : {u64{65}, ERR_DENIED})
    cases.push_back({.name = "wire-scout: bind answering " + named(answer) + " is refused",
                     .programs = {scout(kIface + "WIRESCOUT-BIND-DENIED\n", "exit 3", {{"udp_send", 0}})},
                     .inject = {every(Call::udp_bind, answer)}});

  cases.push_back(
      {.name = "wire-scout: send timed out on all but the last of 200000 attempts",
       .programs = {scout(kScoutOk, "exit 0", {{"udp_send", kBudget}, {"yield_now", kBudget - 1}, {"udp_recv", 1}})},
       .inject = {nth(Call::udp_send, kBudget, 25), every(Call::udp_send, ERR_TIMED_OUT),
                  nth(Call::udp_recv, 1, 31, echo())},
       .in_process = true});
  cases.push_back({.name = "wire-scout: send timed out on all 200000 attempts",
                   .programs = {scout(kIface + kBound + "WIRESCOUT-SEND-TIMEOUT\n", "exit 4",
                                      {{"udp_send", kBudget}, {"yield_now", kBudget}, {"udp_recv", 0}})},
                   .inject = {every(Call::udp_send, ERR_TIMED_OUT)},
                   .image_backend = "qemu"});
  cases.push_back({.name = "wire-scout: a short send of 24 fails without a retry",
                   .programs = {scout(kIface + kBound + "WIRESCOUT-SEND-FAILED\n", "exit 4",
                                      {{"udp_send", 1}, {"yield_now", 0}, {"udp_recv", 0}})},
                   .inject = {every(Call::udp_send, 24)}});
  // Denied, invalid and 257 (above the capacity) are retried like
  // timed-out; the socket is left open at the timeout.
  cases.push_back({.name = "wire-scout: receive errors are retried until the budget ends",
                   .programs = {scout(kIface + kBound + "WIRESCOUT-RECV-TIMEOUT\n", "exit 5",
                                      {{"udp_recv", kBudget}, {"yield_now", kBudget}, {"udp_close", 0}})},
                   .inject = {nth(Call::udp_recv, 1, ERR_DENIED), nth(Call::udp_recv, 2, ERR_INVALID),
                              nth(Call::udp_recv, 3, 257), every(Call::udp_recv, ERR_TIMED_OUT)},
                   .in_process = true});

  // The first datagram is judged as it is: the real echo that a retry
  // would find instead is never asked for.
  ByteString changed = echo();
  changed.back() ^= 1;
  ByteString padded = echo();
  padded.resize(256, 'x');
  const struct {
    const char* what;
    u64 result;
    ByteString bytes;
  } bad_echoes[] = {
      {"30 bytes", 30, echo()},
      {"31 bytes with a changed payload byte", 31, changed},
      {"0 bytes", 0, echo()},
      {"exactly 256 bytes", 256, padded},
      {"wrong payload from a wrong source", 31, record({10, 0, 2, 3}, "velmora-os-v0.8-udp-probf")},
  };
  for (const auto& bad : bad_echoes)
    cases.push_back({.name = std::string("wire-scout: an echo of ") + bad.what + " is a bad echo",
                     .programs = {scout(bad_echo, "exit 6", one_datagram)},
                     .inject = {nth(Call::udp_recv, 1, bad.result, bad.bytes)}});
  cases.push_back({.name = "wire-scout: a correct echo from 10.0.2.3 is the wrong source",
                   .programs = {scout(kIface + kBound + "WIRESCOUT-WRONG-SOURCE\n", "exit 7", one_datagram)},
                   .inject = {nth(Call::udp_recv, 1, 31, record({10, 0, 2, 3}, kProbe))}});
  cases.push_back({.name = "wire-scout: the source port bytes of the echo are not judged",
                   .programs = {scout(kScoutOk, "exit 0", {{"udp_recv", 1}})},
                   .inject = {nth(Call::udp_recv, 1, 31, record(kPeer, kProbe, 0xff, 0xff))}});

  for (u64 answer : {u64{0}, ERR_NOT_FOUND})
    cases.push_back({.name = "wire-scout: resolve answering " + named(answer) + " fails after the echo",
                     .programs = {scout(through_echo + "WIRESCOUT-RESOLVE-FAILED\n", "exit 8",
                                        {{"udp_close", 1}, {"net_resolve", 1}})},
                     .inject = {every(Call::net_resolve, answer)}});
  cases.push_back({.name = "wire-scout: resolve answering 4 with 0.0.0.0 is accepted",
                   .programs = {scout(through_echo +
                                          "WIRESCOUT-RESOLVE-OK name=velmora.local address=0.0.0.0\nWIRESCOUT-OK\n",
                                      "exit 0")},
                   .inject = {every(Call::net_resolve, 4, ByteString{0, 0, 0, 0})}});
  return cases;
}

std::vector<Case> refusal_cases() {
  const std::string all_denied = refusal_lines("ooooo") + "WIREREFUSAL-ALL-DENIED\n";
  std::vector<Case> cases = {
      {.name = "wire-refusal: the kernel refuses every call",
       .programs = {refuser(all_denied, "exit 0")}},
      {.name = "wire-refusal: net_info answering 20 leaks, the rest still run",
       .programs = {refuser(refusal_lines("loooo") + "WIREREFUSAL-FAILED\n", "exit 1")},
       .inject = {refusal(Call::net_info, 20)}},
      {.name = "wire-refusal: a close answering 0 leaks",
       .programs = {refuser(refusal_lines("ooooo") + "WIREREFUSAL-LEAK call=udp_close\nWIREREFUSAL-FAILED\n",
                            "exit 1")},
       .inject = {refusal(Call::udp_close, 0)}},
  };
  for (u64 answer : {ERR_NOT_FOUND, ERR_INVALID})
    cases.push_back({.name = "wire-refusal: a close answering " + named(answer) + " is accepted",
                     .programs = {refuser(all_denied, "exit 0")},
                     .inject = {refusal(Call::udp_close, answer)}});
  // Two leaks, two leak lines, one failure line.
  const struct {
    u64 send, recv;
  } unbound[] = {{ERR_NOT_FOUND, ERR_INVALID}, {ERR_INVALID, ERR_NOT_FOUND}};
  for (const auto& answers : unbound)
    cases.push_back({.name = "wire-refusal: send answering " + named(answers.send) + " and receive " +
                             named(answers.recv) + " both leak",
                     .programs = {refuser(refusal_lines("oollo") + "WIREREFUSAL-FAILED\n", "exit 1")},
                     .inject = {refusal(Call::udp_send, answers.send), refusal(Call::udp_recv, answers.recv)}});
  // With the network right the real kernel answers: the info record, a
  // handle for port 40200, the send on that handle 0, its echo, the
  // address, and a close that succeeds.
  cases.push_back(
      {.name = "wire-refusal: run with the network right, every call leaks",
       .programs = {refuser(refusal_lines("lllll") + "WIREREFUSAL-LEAK call=udp_close\nWIREREFUSAL-FAILED\n",
                            "exit 1", Profile::ordinary)}});
  return cases;
}

}  // namespace

int main(int argc, char** argv) {
  loopback::UdpServer echo_server;
  loopback::UdpServer silent(false);
  std::vector<Case> cases = scout_cases();
  cases.push_back({.name = "wire-scout: real-socket mode, echoed by a server on 127.0.0.1",
                   .programs = {scout(kScoutOk, "exit 0", {{"udp_send", 1}, {"udp_close", 1}})},
                   .network = {.real_sockets = true, .loopback_echo_port = echo_server.port()}});
  // Had the simulated peer answered, this would pass the receive stage. In
  // process, with the same forwarder: wire-scout's image spends a whole
  // budget in the send row.
  cases.push_back({.name = "wire-scout: real-socket mode with nothing echoing times out",
                   .programs = {scout(kIface + kBound + "WIRESCOUT-RECV-TIMEOUT\n", "exit 5",
                                      {{"udp_send", 1}, {"udp_recv", kBudget}, {"yield_now", kBudget}})},
                   .in_process = true,
                   .network = {.real_sockets = true, .loopback_echo_port = silent.port()}});
  for (Case& c : refusal_cases()) cases.push_back(std::move(c));
  return e2e::table_main(cases, argc, argv);
}
