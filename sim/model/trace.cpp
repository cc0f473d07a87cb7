#include "model/trace.hpp"

#include <algorithm>
#include <cstdio>

#include "model/records.hpp"
#include "model/scenario.hpp"
#include "model/text.hpp"

namespace sim {

namespace {

constexpr u64 kShown = 64;         // bytes of a buffer shown in a trace line
constexpr u64 kShownEntries = 16;  // entries of an entry array shown

// An argument is what the program passed, never a result: a mask of all
// ones or a pid of -8 shows as its number, not as an error name.
std::string number(u64 value) { return value > 0xFFFF ? hex(value) : std::to_string(value); }

// The 8-byte little-endian entries of an entry array (cap_list's handle
// list), in hex.
std::string entries_at(Memory& memory, u64 address, u64 count) {
  u64 shown = std::min(count, kShownEntries);
  std::vector<std::uint8_t> bytes;
  if (fetch(memory, address, shown * kHandleEntry, bytes) != 0) return "<bad address " + hex(address) + ">";
  std::string text = "[";
  for (u64 i = 0; i < shown; ++i) {
    u64 entry = 0;
    for (u64 b = 0; b < kHandleEntry; ++b) entry |= u64{bytes[i * kHandleEntry + b]} << (8 * b);
    if (i > 0) text += ", ";
    text += hex(entry);
  }
  return text + (count > shown ? ", ...]" : "]");
}

std::string bytes_at(Memory& memory, u64 address, u64 length) {
  std::vector<std::uint8_t> bytes;
  u64 shown = std::min(length, kShown + 1);  // one more tells "cut" from "exact"
  if (fetch(memory, address, shown, bytes) != 0) return "<bad address " + hex(address) + ">";
  if (length > shown) bytes.push_back('.');
  return quoted(bytes, kShown);
}

std::string describe_arg(const CallInfo& info, std::size_t i, const Args& args, Memory& memory) {
  u64 value = args[i];
  switch (info.args[i]) {
    case Shape::in_addr: return bytes_at(memory, value, i + 1 < 3 ? args[i + 1] : 0);
    case Shape::desc_in:
    case Shape::desc_out: {
      BufferDesc desc;
      if (fetch_desc(memory, value, desc) != 0) return "<bad record " + hex(value) + ">";
      std::string inner = info.args[i] == Shape::desc_in ? bytes_at(memory, desc.address, desc.length)
                                                         : hex(desc.address);
      return "{" + inner + ", " + std::to_string(desc.length) + "}";
    }
    case Shape::out_addr:
    case Shape::addr4_out: return hex(value);
    case Shape::none:
    case Shape::value:
    case Shape::len:
    case Shape::entries: return number(value);
  }
  return number(value);
}

}  // namespace

std::string quoted(std::span<const std::uint8_t> bytes, std::size_t limit) {
  std::string text = "\"";
  std::size_t shown = std::min(bytes.size(), limit);
  for (std::size_t i = 0; i < shown; ++i) {
    std::uint8_t b = bytes[i];
    if (b == '\n') text += "\\n";
    else if (b == '"' || b == '\\') text += std::string("\\") + char(b);
    else if (b >= 0x20 && b < 0x7f) text += char(b);
    else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", b);
      text += escape;
    }
  }
  text += "\"";
  if (bytes.size() > limit) text += "...";
  return text;
}

std::string describe_value(u64 value) {
  if (auto name = error_name(value)) return std::string(*name);
  if (is_error(value)) return std::string("-").append(std::to_string(~value + 1));
  if (value > 0xFFFF) return hex(value);
  return std::to_string(value);
}

std::string describe_call(u64 number, const Args& args, Memory& memory) {
  auto info = call_info(number);
  if (!info)
    return "call_" + std::to_string(number) + "(" + hex(args[0]) + ", " + hex(args[1]) + ", " +
           hex(args[2]) + ")";
  std::string text = std::string(info->name) + "(";
  bool first = true;
  for (std::size_t i = 0; i < 3; ++i) {
    Shape shape = info->args[i];
    if (shape == Shape::none) continue;
    if (!first) text += ", ";
    text += describe_arg(*info, i, args, memory);
    first = false;
  }
  return text + ")";
}

std::string describe_result(u64 number, const Args& args, u64 result, Memory& memory) {
  std::string text = " = " + describe_value(result);
  auto info = call_info(number);
  if (!info || is_error(result) || !fills_buffer(*info)) return text;
  auto out = out_buffer(*info, args, memory);
  if (!out) return text;
  bool ipv4 = false;
  for (Shape shape : info->args) ipv4 = ipv4 || shape == Shape::addr4_out;
  if (ipv4) {
    std::vector<std::uint8_t> octets;
    if (fetch(memory, out->address, 4, octets) != 0) return text;
    return text + " -> " + std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
           std::to_string(octets[2]) + "." + std::to_string(octets[3]);
  }
  // What the caller will look at: the result's worth of bytes (or entries,
  // for a call whose capacity is in entries) when it is a count within the
  // buffer, else the whole buffer.
  bool in_entries = false;
  for (Shape shape : info->args) in_entries = in_entries || shape == Shape::entries;
  if (in_entries) {
    u64 capacity = out->capacity / kHandleEntry;
    return text + " -> " + entries_at(memory, out->address, result <= capacity ? result : capacity);
  }
  u64 length = result <= out->capacity ? result : out->capacity;
  return text + " -> " + bytes_at(memory, out->address, length);
}

}  // namespace sim
