// The ring-0 stub's flat image (stub/), built into velmora-sim.
#pragma once

#include <cstdint>
#include <span>

namespace sim::qemu {

std::span<const std::uint8_t> stub_image();

}  // namespace sim::qemu
