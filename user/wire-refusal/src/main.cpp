// wire-refusal: every network call from a program without the network
// right must be refused with ERR_DENIED. Each call is made and reported even
// after a leak, so one run lists every call that got through. A passing run
// prints "WIREREFUSAL-OK call=<label>" for net_info, udp_bind, udp_send,
// udp_recv and net_resolve, then "WIREREFUSAL-ALL-DENIED", and exits with
// status 0; any leak ends with "WIREREFUSAL-FAILED" and status 1.
#include "lib.hpp"

using namespace basalt;

namespace {

constexpr u16 REFUSED_PORT = 40200;
constexpr u16 PEER_PORT = 7;
// Never bound here: the kernel has to refuse for lack of the right before it
// looks at the handle.
constexpr u64 SOCKET = 0;

constexpr Ipv4 peer_address() { return Ipv4{{10, 0, 2, 2}}; }
Bytes host_name() { return "velmora.local"_b; }

// Only ERR_DENIED counts as a refusal; the result itself is not printed.
bool must_deny(Bytes label, u64 result) {
  if (result == ERR_DENIED) {
    write("WIREREFUSAL-OK call="_b);
    write(label);
    write("\n"_b);
    return true;
  }
  write("WIREREFUSAL-LEAK call="_b);
  write(label);
  write("\n"_b);
  return false;
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  bool all_denied = true;

  NetInfo info = {};
  const bool info_denied = must_deny("net_info"_b, net_info(info));
  all_denied = all_denied && info_denied;

  const bool bind_denied = must_deny("udp_bind"_b, udp_bind(REFUSED_PORT));
  all_denied = all_denied && bind_denied;

  const bool send_denied =
      must_deny("udp_send"_b, udp_send(SOCKET, peer_address(), PEER_PORT, "stolen"_b));
  all_denied = all_denied && send_denied;

  u8 received[64] = {};
  const bool recv_denied = must_deny("udp_recv"_b, udp_recv(SOCKET, MutBytes(received)));
  all_denied = all_denied && recv_denied;

  Ipv4 address = {};
  const bool resolve_denied = must_deny("net_resolve"_b, net_resolve(host_name(), address));
  all_denied = all_denied && resolve_denied;

  // Any refusal code will do for the close; only a 0 (closed) is a leak, and
  // a refused close has no line of its own.
  if (udp_close(SOCKET) == 0) {
    write("WIREREFUSAL-LEAK call=udp_close\n"_b);
    all_denied = false;
  }

  if (all_denied) {
    write("WIREREFUSAL-ALL-DENIED\n"_b);
    exit(0);
  }
  write("WIREREFUSAL-FAILED\n"_b);
  exit(1);
}
