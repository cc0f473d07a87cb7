// Message calls: one message per send, received whole.
#include "lib.hpp"

namespace basalt {

u64 msg_send(u64 channel, Bytes message) {
  return raw_syscall(u64(Call::msg_send), channel, u64(message.data()), message.size());
}

u64 msg_recv(u64 channel, MutBytes buffer) {
  return raw_syscall(u64(Call::msg_recv), channel, u64(buffer.data()), buffer.size());
}

}  // namespace basalt
