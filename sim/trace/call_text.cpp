#include "trace/call_text.hpp"

#include <algorithm>
#include <cstdio>

#include "model/caps.hpp"
#include "model/kinds.hpp"
#include "model/records.hpp"
#include "model/scenario.hpp"
#include "model/text.hpp"

namespace sim {

namespace {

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

std::string bytes_at(Memory& memory, u64 address, u64 length, std::size_t limit) {
  std::vector<std::uint8_t> bytes;
  u64 shown = std::min<u64>(length, u64{limit} + 1);  // one more tells "cut" from "exact"
  if (fetch(memory, address, shown, bytes) != 0) return "<bad address " + hex(address) + ">";
  if (length > shown) bytes.push_back('.');
  return quoted(bytes, limit);
}

u64 little_endian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
  u64 value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= u64{bytes[at + i]} << (8 * i);
  return value;
}

std::string ipv4(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::to_string(bytes[at]) + "." + std::to_string(bytes[at + 1]) + "." + std::to_string(bytes[at + 2]) +
         "." + std::to_string(bytes[at + 3]);
}

// "file_read|network": the kinds of a mask, and any bits that name no kind
// as one hex number after them; "0" for none.
std::string kind_mask(u64 mask) {
  std::string text;
  for (u64 k = 0; k < kKinds; ++k)
    if (mask & (u64{1} << k)) text += (text.empty() ? "" : "|") + std::string(kind_name(*kind_of(k)));
  u64 rest = kKinds >= 64 ? 0 : mask & ~((u64{1} << kKinds) - 1);
  if (rest != 0) text += (text.empty() ? "" : "|") + hex(rest);
  return text.empty() ? "0" : text;
}

// A kind's number as its name; a number that is no kind as itself.
std::string kind_number(u64 value) {
  auto kind = kind_of(value);
  return kind ? std::string(kind_name(*kind)) : number(value);
}

// "grant|use", other bits after them in hex; "0" for none.
std::string rights(u64 value) {
  std::string text;
  if (value & kRightGrant) text = "grant";
  if (value & kRightUse) text += (text.empty() ? "" : "|") + std::string("use");
  if (u64 rest = value & ~(kRightGrant | kRightUse); rest != 0) text += (text.empty() ? "" : "|") + hex(rest);
  return text.empty() ? "0" : text;
}

// The window request gui_create reads: "{width=50, height=50, x=0, y=0,
// title=\"x\"}"; a length outside the request's sizes shows its bytes.
std::optional<std::string> window_request(Memory& memory, u64 address, u64 length, std::size_t limit) {
  if (length < kWindowHeader || length > kWindowHeader + kWindowTitleMax) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  if (fetch(memory, address, length, bytes) != 0) return std::nullopt;
  std::span<const std::uint8_t> all(bytes);
  return "{width=" + std::to_string(little_endian(all, kWindowWidth, 4)) +
         ", height=" + std::to_string(little_endian(all, kWindowHeight, 4)) +
         ", x=" + std::to_string(little_endian(all, kWindowX, 4)) +
         ", y=" + std::to_string(little_endian(all, kWindowY, 4)) +
         ", title=" + quoted(all.subspan(kWindowHeader), limit) + "}";
}

// A datagram record (udp_send's, udp_recv's): "{address=10.0.2.2,
// port=7, payload=\"ping\"}"; shorter than its header, its bytes.
std::optional<std::string> datagram(Memory& memory, u64 address, u64 length, std::size_t limit) {
  if (length < kUdpHeader || length > kUdpHeader + kUdpMaxPayload) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  if (fetch(memory, address, length, bytes) != 0) return std::nullopt;
  std::span<const std::uint8_t> all(bytes);
  return "{address=" + ipv4(all, kUdpAddress) + ", port=" + std::to_string(little_endian(all, kUdpPort, 2)) +
         ", payload=" + quoted(all.subspan(kUdpHeader), limit) + "}";
}

// The interface record net_info fills: "{mac=52:54:00:12:34:56,
// address=10.0.2.15/24, gateway=10.0.2.2, mtu=1500, link=up}".
std::optional<std::string> interface_record(Memory& memory, u64 address) {
  std::vector<std::uint8_t> bytes;
  if (fetch(memory, address, kNetInfoSize, bytes) != 0) return std::nullopt;
  std::span<const std::uint8_t> all(bytes);
  std::string mac;
  for (u64 i = 0; i < 6; ++i) {
    char octet[4];
    std::snprintf(octet, sizeof octet, "%02x", all[kNetInfoMac + i]);
    mac += (i ? ":" : "") + std::string(octet);
  }
  return "{mac=" + mac + ", address=" + ipv4(all, kNetInfoAddress) + "/" + std::to_string(all[kNetInfoPrefix]) +
         ", gateway=" + ipv4(all, kNetInfoGateway) + ", mtu=" + std::to_string(little_endian(all, kNetInfoMtu, 2)) +
         ", link=" + (all[kNetInfoLink] ? "up" : "down") + "}";
}

// The device record devinfo fills: "{class=console, index=0, columns=80,
// rows=25}", "{class=display, index=1, width=640, height=480}".
std::optional<std::string> device_record(Memory& memory, u64 address) {
  std::vector<std::uint8_t> bytes;
  if (fetch(memory, address, kDeviceRecord, bytes) != 0) return std::nullopt;
  std::span<const std::uint8_t> all(bytes);
  const u64 device_class = little_endian(all, kDeviceClass, 4);
  const char* names[2] = {"first", "second"};
  std::string class_name = std::to_string(device_class);
  if (device_class == 1) {
    class_name = "console";
    names[0] = "columns";
    names[1] = "rows";
  } else if (device_class == 2) {
    class_name = "display";
    names[0] = "width";
    names[1] = "height";
  }
  return "{class=" + class_name + ", index=" + std::to_string(little_endian(all, kDeviceIndex, 4)) + ", " +
         names[0] + "=" + std::to_string(little_endian(all, kDeviceFirst, 4)) + ", " + names[1] + "=" +
         std::to_string(little_endian(all, kDeviceSecond, 4)) + "}";
}

// An argument whose call gives it a meaning beyond its shape: a record, a
// kind, a mask of kinds, rights.
std::optional<std::string> decoded_arg(u64 number, std::size_t i, const Args& args, Memory& memory,
                                       std::size_t limit) {
  switch (static_cast<Call>(number)) {
    case Call::gui_create:
      if (i == 0) return window_request(memory, args[0], args[1], limit);
      break;
    case Call::udp_send:
      if (i == 1) return datagram(memory, args[1], args[2], limit);
      break;
    case Call::spawn_caps:
      if (i == 2) return kind_mask(args[2]);
      break;
    case Call::cap_check:
      if (i == 1) return rights(args[1]);
      break;
    case Call::cap_revoke:
      if (i == 0) return kind_number(args[0]);
      break;
    case Call::cap_restrict:
      if (i == 0) return kind_number(args[0]);
      if (i == 1) return rights(args[1]);
      break;
    default: break;
  }
  return std::nullopt;
}

std::string describe_arg(const CallInfo& info, std::size_t i, const Args& args, Memory& memory,
                         std::size_t limit) {
  if (auto decoded = decoded_arg(info.number, i, args, memory, limit)) return *decoded;
  u64 value = args[i];
  switch (info.args[i]) {
    case Shape::in_addr: return bytes_at(memory, value, i + 1 < 3 ? args[i + 1] : 0, limit);
    case Shape::desc_in:
    case Shape::desc_out: {
      BufferDesc desc;
      if (fetch_desc(memory, value, desc) != 0) return "<bad record " + hex(value) + ">";
      std::string inner = info.args[i] == Shape::desc_in ? bytes_at(memory, desc.address, desc.length, limit)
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

std::string describe_value(u64 value) {
  if (is_error(value)) {
    std::string text = "-" + std::to_string(~value + 1);
    if (auto name = error_name(value)) text += " " + std::string(*name);
    if (auto meaning = error_meaning(value)) text += " (" + std::string(*meaning) + ")";
    return text;
  }
  if (value > 0xFFFF) return hex(value);
  return std::to_string(value);
}

std::string describe_call(u64 number, const Args& args, Memory& memory, std::size_t limit) {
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
    text += describe_arg(*info, i, args, memory, limit);
    first = false;
  }
  return text + ")";
}

std::string describe_result(u64 number, const Args& args, u64 result, Memory& memory, std::size_t limit) {
  std::string text = " = " + describe_value(result);
  auto info = call_info(number);
  if (!info || is_error(result)) return text;
  // Results that are records or kinds.
  std::optional<std::string> decoded;
  switch (static_cast<Call>(number)) {
    case Call::cap_check: return text + " (" + kind_number(result) + ")";
    case Call::net_info: decoded = interface_record(memory, args[0]); break;
    case Call::devinfo: decoded = device_record(memory, args[1]); break;
    case Call::udp_recv: decoded = datagram(memory, args[1], result, limit); break;
    default: break;
  }
  if (decoded) return text + " -> " + *decoded;
  if (!fills_buffer(*info)) return text;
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
  return text + " -> " + bytes_at(memory, out->address, length, limit);
}

}  // namespace sim
