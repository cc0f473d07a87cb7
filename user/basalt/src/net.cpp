// Network calls. udp_send is the one wrapper with logic of its own: it builds
// the datagram record (address, little-endian port, payload) and refuses an
// over-long payload without entering the kernel.
#include "lib.hpp"

namespace basalt {

u64 net_info(NetInfo& record) {
  return raw_syscall(u64(Call::net_info), u64(&record), sizeof(NetInfo), 0);
}

u64 udp_bind(u16 port) { return raw_syscall(u64(Call::udp_bind), port, 0, 0); }

u64 udp_send(u64 socket, Ipv4 destination, u16 port, Bytes payload) {
  if (payload.size() > UDP_MAX_PAYLOAD) return ERR_INVALID;
  u8 storage[UDP_HEADER + UDP_MAX_PAYLOAD] = {};
  MutBytes record(storage);
  record.slice(0, 4).copy_from(Bytes(destination.octets));
  record[4] = u8(port & 0xFF);
  record[5] = u8(port >> 8);
  record.slice(UDP_HEADER, payload.size()).copy_from(payload);
  return raw_syscall(u64(Call::udp_send), socket, u64(record.data()),
                     checked_add(UDP_HEADER, payload.size()));
}

u64 udp_recv(u64 socket, MutBytes buffer) {
  return raw_syscall(u64(Call::udp_recv), socket, u64(buffer.data()), buffer.size());
}

u64 udp_close(u64 socket) { return raw_syscall(u64(Call::udp_close), socket, 0, 0); }

u64 net_resolve(Bytes name, Ipv4& result) {
  return raw_syscall(u64(Call::net_resolve), u64(name.data()), name.size(), u64(&result));
}

}  // namespace basalt
