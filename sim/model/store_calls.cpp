// File-store calls: fs_read, fs_write, fs_delete, fs_list.
//
// The kernel checks the file kind each call needs (calls.def) before the
// handler reads a single byte of its arguments, so a refused caller learns
// nothing from where its pointers lead. Then the path and the BufferDesc are fetched (a bad address is
// ERR_FAULT), and the store decides the result; only then are the answer's
// bytes stored into the caller's buffer.
#include "model/handlers.hpp"
#include "model/records.hpp"
#include "model/store.hpp"

namespace sim {

namespace {

// What the store lets this caller do: the file kinds it can use now,
// combined with the places its profile may read (profiles.hpp).
StoreRights rights_of(const Kernel& kernel, const Process& self) {
  u64 usable = 0;
  for (Kind kind : {Kind::file_read, Kind::file_write})
    if (kernel.allowed(self, kind)) usable |= kind_bit(kind);
  return store_rights(self.rights.profile, self.name, usable);
}

// Paths longer than kMaxPath are malformed without a look at their bytes;
// shorter ones reach the store, whose own limit decides.
u64 fetch_path(Memory& memory, u64 address, u64 length, std::string& out) {
  if (length > kMaxPath) return ERR_INVALID;
  std::vector<std::uint8_t> bytes;
  if (u64 error = fetch(memory, address, length, bytes); error != 0) return error;
  out.assign(bytes.begin(), bytes.end());
  return 0;
}

// The store answered with bytes for the caller's buffer: place them, or
// answer ERR_FAULT when the buffer cannot take them.
u64 deliver(Memory& memory, u64 address, const StoreAnswer& answer) {
  if (is_error(answer.result)) return answer.result;
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(answer.bytes.data()),
                                      answer.bytes.size());
  if (u64 error = store(memory, address, bytes); error != 0) return error;
  return answer.result;
}

}  // namespace

// fs_read(path address, path length, BufferDesc address): the whole file
// into the described buffer, or an error (store.hpp gives their order).
Answer call_fs_read(CallContext& c) {
  if (!c.kernel.file_store) return Answer::of(ERR_UNSUPPORTED);
  std::string path;
  if (u64 error = fetch_path(c.memory, c.args[0], c.args[1], path); error != 0) return Answer::of(error);
  BufferDesc desc;
  if (u64 error = fetch_desc(c.memory, c.args[2], desc); error != 0) return Answer::of(error);
  StoreAnswer answer = c.kernel.file_store->fs_read(rights_of(c.kernel, c.self), path, desc.length);
  return Answer::of(deliver(c.memory, desc.address, answer));
}

// fs_write(path address, path length, BufferDesc address): creates or
// replaces the file with the described bytes and answers their count.
Answer call_fs_write(CallContext& c) {
  if (!c.kernel.file_store) return Answer::of(ERR_UNSUPPORTED);
  std::string path;
  if (u64 error = fetch_path(c.memory, c.args[0], c.args[1], path); error != 0) return Answer::of(error);
  BufferDesc desc;
  if (u64 error = fetch_desc(c.memory, c.args[2], desc); error != 0) return Answer::of(error);
  std::vector<std::uint8_t> data;
  if (u64 error = fetch(c.memory, desc.address, desc.length, data); error != 0) return Answer::of(error);
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  return Answer::of(c.kernel.file_store->fs_write(rights_of(c.kernel, c.self), path, text));
}

// fs_delete(path address, path length): 0 once the file is gone.
Answer call_fs_delete(CallContext& c) {
  if (!c.kernel.file_store) return Answer::of(ERR_UNSUPPORTED);
  std::string path;
  if (u64 error = fetch_path(c.memory, c.args[0], c.args[1], path); error != 0) return Answer::of(error);
  return Answer::of(c.kernel.file_store->fs_delete(rights_of(c.kernel, c.self), path));
}

// fs_list(buffer address, capacity): the names of /data, each ending in
// "\n", and their byte count. Needs only the file-read kind.
Answer call_fs_list(CallContext& c) {
  if (!c.kernel.file_store) return Answer::of(ERR_UNSUPPORTED);
  StoreAnswer answer = c.kernel.file_store->fs_list(rights_of(c.kernel, c.self), c.args[1]);
  return Answer::of(deliver(c.memory, c.args[0], answer));
}

}  // namespace sim
