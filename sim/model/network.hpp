// The network family of the kernel model: the interface record, UDP sockets
// per process, the echo peer at 10.0.2.2 port 7 and the resolver of the
// published host name.
//
// One method per kernel call, taking the call's arguments as plain values
// (the bytes a call reads already copied out of program memory) and
// answering its 64-bit result plus the bytes to store at the call's buffer.
// The network right is the kernel's to check, before any method is called.
//
// Interface record (20 bytes):
//   0..5   MAC 52:54:00:12:34:56
//   6..9   address 10.0.2.15
//   10..13 gateway 10.0.2.2 (the peer)
//   14     prefix length 24
//   15..16 MTU 1500, little-endian
//   17..18 zero
//   19     link state, 1 (up)
//
// Datagram records, both directions: 4 address bytes first octet first, 2
// port bytes little-endian, then the payload. A received record names its
// source; the peer's echo comes from 10.0.2.2 port 7 in either mode.
//
// The peer is the only destination. A send to any other address or port is
// refused with ERR_INVALID and goes nowhere: nothing the programs do can put
// traffic on a real network.
//
// Real-socket mode (off by default): a datagram to the peer is handed to an
// EchoLink of the socket, opened on its first send from the EchoForwarder
// the kernel was configured with; what comes back is received as coming
// from the peer. The host's forwarder (host/loopback_echo.hpp) sends to an
// echo server at 127.0.0.1 and the configured port, never elsewhere. A
// process holds at most 16 sockets in this mode (a setting), since each may
// cost a host descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "model/result.hpp"

namespace sim {

// A faulty network, for showing that the programs catch one; as
// constructed, the sound one (the hooks are marked "fault:").
struct NetworkFaults {
  bool link_down = false;               // the interface record says the link is down
  bool echo_wrong_source = false;       // the echo arrives from 10.0.2.3
  bool echo_first_byte_changed = false; // the echo's first payload byte has a bit flipped
  bool datagrams_lost = false;          // udp_send accepts a datagram and nothing is delivered
  bool resolver_fails = false;          // the resolver finds no name
  bool resolver_byte_reversed = false;  // the resolver answers the address with its bytes reversed
  bool echo_tail_cut = false;           // a datagram is delivered 8 bytes short (its header counted twice)
  bool operator==(const NetworkFaults&) const = default;
};

struct NetworkSettings {
  // Forward the peer's traffic to a real echo server on the loopback address.
  bool real_sockets = false;
  // That server's UDP port on 127.0.0.1; must be set in real-socket mode.
  std::uint16_t loopback_echo_port = 0;
  // Sockets a process may hold in real-socket mode.
  std::uint64_t max_real_sockets = 16;
};

// One socket's link to the echo server in real-socket mode.
class EchoLink {
 public:
  virtual ~EchoLink() = default;
  // The payload's length once the host took it; ERR_TIMED_OUT when it cannot
  // take it now; ERR_INVALID when it refuses it.
  virtual u64 send(std::span<const std::uint8_t> payload) = 0;
  // The next datagram the echo server sent back (anything from another
  // sender already dropped), or nothing when none is waiting.
  virtual std::optional<std::vector<std::uint8_t>> receive() = 0;
};

class EchoForwarder {
 public:
  virtual ~EchoForwarder() = default;
  // A new link, or nullptr when the host has none to give now.
  virtual std::unique_ptr<EchoLink> open() = 0;
};

// A call's answer: its result and, for calls that fill a buffer, the bytes to
// store at the start of that buffer (never more than its capacity; empty
// when nothing is stored).
struct NetAnswer {
  u64 result = 0;
  std::vector<std::uint8_t> bytes;
};

class Network {
 public:
  static constexpr u64 kInfoSize = kNetInfoSize;
  static constexpr u64 kLargestHandle = 64;  // handles 0..64, 65 per process
  static constexpr u64 kHeaderSize = kUdpHeader;
  static constexpr u64 kMaxPayload = kUdpMaxPayload;
  // The longest send record and resolver name; the caller answers
  // ERR_INVALID for longer lengths without reading program memory.
  static constexpr u64 kMaxSendRecord = kHeaderSize + kMaxPayload;
  static constexpr u64 kMaxNameLength = 255;
  // Datagrams held per socket; a send whose echo would not fit is refused
  // with ERR_TIMED_OUT until the program has received some.
  static constexpr std::size_t kQueueLimit = 16;

  // Throws std::invalid_argument in real-socket mode (it needs a forwarder).
  explicit Network(NetworkSettings settings = {});
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Replaces the settings, closing every socket (a kernel is configured
  // before its first program runs). Throws std::invalid_argument in
  // real-socket mode without a port or a forwarder.
  void configure(NetworkSettings settings, std::shared_ptr<EchoForwarder> forwarder = nullptr);
  const NetworkSettings& settings() const { return settings_; }

  // 20 (record, capacity): the interface record; ERR_INVALID when the
  // capacity is below 20.
  NetAnswer net_info(u64 capacity) const;

  // 21 (port): the lowest free handle of the process. ERR_INVALID for port 0
  // or above 65535, a port bound by any process, or a process that already
  // holds 65 sockets (max_real_sockets in real-socket mode).
  u64 udp_bind(u64 pid, u64 port);

  // 22 (handle, record): the payload length once the peer has the datagram.
  // ERR_INVALID for a handle the process does not hold, a record shorter
  // than 6 or longer than 1030 bytes, or any destination but the peer;
  // ERR_TIMED_OUT while the socket's queue is full or the host socket cannot
  // take the datagram now.
  u64 udp_send(u64 pid, u64 handle, std::span<const std::uint8_t> record);

  // 23 (handle, capacity): the oldest datagram's record and its length;
  // ERR_TIMED_OUT when none is waiting, ERR_INVALID for a handle the process
  // does not hold. A record longer than the capacity is discarded unstored
  // and its full length answered, which every caller reads as "nothing
  // usable arrived".
  NetAnswer udp_recv(u64 pid, u64 handle, u64 capacity);

  // The same call for a kernel that stores into program memory: the record
  // is handed to `deliver` while it is still queued, and leaves the queue
  // only when deliver answers 0. Any other answer of deliver (ERR_FAULT) is
  // the call's result and the datagram stays waiting, so a bad buffer
  // address loses nothing. Deliver is not called for a discarded record.
  using Deliver = std::function<u64(std::span<const std::uint8_t> record)>;
  u64 udp_recv(u64 pid, u64 handle, u64 capacity, const Deliver& deliver);

  // 24 (handle): 0; ERR_INVALID for a handle the process does not hold.
  // Frees the port and drops what was waiting.
  u64 udp_close(u64 pid, u64 handle);

  // 25 (name, result): 4 and the address for the published host name;
  // ERR_NOT_FOUND for any other name, ERR_INVALID for an empty or over-long
  // one.
  NetAnswer net_resolve(std::string_view name) const;

  // Closes every socket of a process that has ended.
  void end_process(u64 pid);

  NetworkFaults faults;

 private:
  struct Datagram {
    std::uint8_t source[4];
    std::uint16_t port;
    std::vector<std::uint8_t> payload;
  };
  struct Socket {
    std::uint16_t port = 0;
    std::deque<Datagram> waiting;
    std::unique_ptr<EchoLink> link;  // real-socket mode, opened on the first send
  };
  using Key = std::pair<u64, u64>;  // (pid, handle)

  Socket* find(u64 pid, u64 handle);
  void close_socket(Socket& socket);
  u64 forward_to_loopback(Socket& socket, std::span<const std::uint8_t> payload);
  void collect_from_loopback(Socket& socket);

  NetworkSettings settings_;
  std::shared_ptr<EchoForwarder> forwarder_;
  std::map<Key, Socket> sockets_;
};

}  // namespace sim
