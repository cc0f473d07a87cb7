/*
 * Finds the buffer a call fills by scanning its argument shapes and taking the first output shape.
 * fills_buffer answers the same question from the shapes alone, without arguments or memory.
 */
#include "model/shapes.hpp"

#include "model/records.hpp"

namespace sim {

bool fills_buffer(const CallInfo& info) {
  for (Shape shape : info.args)
    if (shape == Shape::out_addr || shape == Shape::desc_out || shape == Shape::addr4_out) return true;
  return false;
}

std::optional<OutBuffer> out_buffer(const CallInfo& info, const Args& args, Memory& memory) {
  for (std::size_t i = 0; i < info.args.size(); ++i) {
    switch (info.args[i]) {
      case Shape::out_addr: {
        // The capacity is the next argument; an out_addr in the last place gets capacity 0.
        u64 capacity = i + 1 < args.size() ? args[i + 1] : 0;
        if (i + 1 < args.size() && info.args[i + 1] == Shape::entries)
          capacity = capacity > ~u64{0} / kHandleEntry ? ~u64{0} : capacity * kHandleEntry;
        return OutBuffer{args[i], capacity};
      }
      case Shape::desc_out: {
        BufferDesc desc;
        if (fetch_desc(memory, args[i], desc) != 0) return std::nullopt;
        return OutBuffer{desc.address, desc.length};
      }
      case Shape::addr4_out: return OutBuffer{args[i], 4};
      default: break;
    }
  }
  return std::nullopt;
}

}  // namespace sim
