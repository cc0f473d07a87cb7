// hostile-handles: channels, sockets, capability handles and kinds, process
// ids and device numbers that do not exist, each of which must be answered
// with an error code (and none of which may block the caller for good:
// waiting for itself or for no process at all returns at once). A passing
// run prints "HOSTILE-HANDLES-DONE\n" and exits 0; every accepted call
// prints "HOSTILE-HANDLES-ACCEPTED call=<n> value=<v> result=<r>\n" and the
// run exits 1.
#include "lib.hpp"

using namespace basalt;

namespace {

void expect_error(Call call, u64 value, u64 result, u64& count) {
  if (is_error(result)) return;
  write("HOSTILE-HANDLES-ACCEPTED call="_b);
  write_u64(u64(call));
  write(" value="_b);
  write_u64(value);
  write(" result="_b);
  write_u64(result);
  write("\n"_b);
  count = checked_add(count, 1);
}

constexpr u64 kBadChannels[] = {16, 17, 255, u64{1} << 32, ~u64{0}};
constexpr u64 kBadSockets[] = {65, 1000, u64{1} << 32, ~u64{0}};
constexpr u64 kBadKinds[] = {8, 64, 99, u64{1} << 32, ~u64{0}};
constexpr u64 kBadHandles[] = {0, 1, 0xdeadbeef, u64{1} << 32, ~u64{0}};
constexpr u64 kBadPorts[] = {65536, u64{1} << 32, ~u64{0}};

}  // namespace

extern "C" [[noreturn]] void _start() {
  u64 count = 0;
  u8 storage[64] = {};
  const MutBytes buffer(storage);
  const Bytes message = "x"_b;

  for (u64 channel : kBadChannels) {
    expect_error(Call::msg_send, channel, msg_send(channel, message), count);
    expect_error(Call::msg_recv, channel, msg_recv(channel, buffer), count);
  }
  for (u64 socket : kBadSockets) {
    expect_error(Call::udp_send, socket, udp_send(socket, Ipv4{{10, 0, 2, 2}}, 7, message), count);
    expect_error(Call::udp_recv, socket, udp_recv(socket, buffer), count);
    expect_error(Call::udp_close, socket, udp_close(socket), count);
  }
  for (u64 port : kBadPorts)
    expect_error(Call::udp_bind, port, raw_syscall(u64(Call::udp_bind), port, 0, 0), count);
  for (u64 kind : kBadKinds) {
    expect_error(Call::cap_revoke, kind, cap_revoke(kind), count);
    expect_error(Call::cap_restrict, kind, cap_restrict(kind, 0, 0), count);
  }
  for (u64 handle : kBadHandles) expect_error(Call::cap_check, handle, cap_check(handle, 0, 0), count);

  const u64 self = getpid();
  const u64 pids[] = {0, self, 999999, ~u64{0}};
  for (u64 pid : pids) expect_error(Call::wait, pid, wait(pid), count);

  expect_error(Call::devinfo, ~u64{0}, devinfo(~u64{0}, buffer), count);
  expect_error(Call::gui_create, ~u64{0}, raw_syscall(u64(Call::gui_create), u64(&storage[0]), ~u64{0}, 0), count);
  expect_error(Call::cap_list, ~u64{0}, raw_syscall(u64(Call::cap_list), u64(&storage[0]), ~u64{0}, 0), count);
  expect_error(Call::write, 2, raw_syscall(u64(Call::write), 2, u64(&storage[0]), 1), count);

  if (count != 0) exit(1);
  write("HOSTILE-HANDLES-DONE\n"_b);
  exit(0);
}
