// File-store calls. fs_read and fs_write pass their buffer as a BufferDesc
// built on this stack frame; the kernel is done with it when the call returns.
#include "lib.hpp"

namespace basalt {

u64 fs_read(Bytes path, MutBytes buffer) {
  BufferDesc desc{u64(buffer.data()), buffer.size()};
  return raw_syscall(u64(Call::fs_read), u64(path.data()), path.size(), u64(&desc));
}

u64 fs_write(Bytes path, Bytes data) {
  BufferDesc desc{u64(data.data()), data.size()};
  return raw_syscall(u64(Call::fs_write), u64(path.data()), path.size(), u64(&desc));
}

u64 fs_delete(Bytes path) {
  return raw_syscall(u64(Call::fs_delete), u64(path.data()), path.size(), 0);
}

u64 fs_list(MutBytes buffer) {
  return raw_syscall(u64(Call::fs_list), u64(buffer.data()), buffer.size(), 0);
}

}  // namespace basalt
