// The byte layouts of the records the kernel and the programs exchange, as
// the kernel side reads and writes them. Every multi-byte field is
// little-endian. basalt declares the same records for the programs; the ABI
// test holds the two against each other.
#pragma once

#include "model/result.hpp"

namespace sim {

// Longest path fetched from a program (spawn, spawn_caps, the fs calls).
// Longer paths are malformed without a look at their bytes; any real path is
// far shorter.
inline constexpr u64 kMaxPath = 4096;

// BufferDesc (fs_read, fs_write): address, then length.
inline constexpr u64 kBufferDescSize = 16;
inline constexpr u64 kBufferDescAddress = 0;
inline constexpr u64 kBufferDescLength = 8;

// NetInfo (net_info).
inline constexpr u64 kNetInfoSize = 20;
inline constexpr u64 kNetInfoMac = 0;       // 6 bytes, transmission order
inline constexpr u64 kNetInfoAddress = 6;   // 4 bytes, first octet first
inline constexpr u64 kNetInfoGateway = 10;  // 4 bytes
inline constexpr u64 kNetInfoPrefix = 14;   // 1 byte
inline constexpr u64 kNetInfoMtu = 15;      // 2 bytes
inline constexpr u64 kNetInfoLink = 19;     // 1 byte: 0 down, else up

// UDP datagram record (udp_send, udp_recv): header, then the payload.
inline constexpr u64 kUdpAddress = 0;  // 4 bytes, first octet first
inline constexpr u64 kUdpPort = 4;     // 2 bytes
inline constexpr u64 kUdpHeader = 6;
inline constexpr u64 kUdpMaxPayload = 1024;

// WindowRequest (gui_create): four u32 (width, height, x, y), then the title.
inline constexpr u64 kWindowWidth = 0;
inline constexpr u64 kWindowHeight = 4;
inline constexpr u64 kWindowX = 8;
inline constexpr u64 kWindowY = 12;
inline constexpr u64 kWindowHeader = 16;
inline constexpr u64 kWindowTitleMax = 48;

// Device record (devinfo): four u32.
inline constexpr u64 kDeviceClass = 0;
inline constexpr u64 kDeviceIndex = 4;
inline constexpr u64 kDeviceFirst = 8;    // console: columns; display: width
inline constexpr u64 kDeviceSecond = 12;  // console: rows; display: height
inline constexpr u64 kDeviceRecord = 16;

// Handle list (cap_list): one u64 handle per entry.
inline constexpr u64 kHandleEntry = 8;

}  // namespace sim
