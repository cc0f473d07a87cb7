// Console calls: write to stream 1, the only stream there is.
#include "model/handlers.hpp"

namespace sim {

// write(stream, address, length): appends the bytes to the caller's console
// and answers their count. ERR_INVALID for another stream or a length above
// kMaxTransfer, ERR_FAULT for bytes the caller cannot read.
Answer call_write(CallContext& c) {
  if (c.args[0] != 1) return Answer::of(ERR_INVALID);
  std::vector<std::uint8_t> bytes;
  if (u64 error = fetch(c.memory, c.args[1], c.args[2], bytes); error != 0) return Answer::of(error);
  c.kernel.console.append(c.self, bytes);
  c.kernel.touch();
  return Answer::of(c.args[2]);
}

}  // namespace sim
