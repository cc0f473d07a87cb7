/*
 * Embeds the stub binary in read-only data between two labels and returns it as a byte span
 * running from the start label to the end label.
 */
#include "qemu/stub_image.hpp"

// The build's stub.bin, included byte for byte.
asm(".section .rodata\n"
    ".balign 16\n"
    "velmora_stub_image_start:\n"
    ".incbin \"" VELMORA_STUB_BIN "\"\n"
    "velmora_stub_image_end:\n"
    ".previous\n");

extern "C" const std::uint8_t velmora_stub_image_start[];
extern "C" const std::uint8_t velmora_stub_image_end[];

namespace sim::qemu {

std::span<const std::uint8_t> stub_image() {
  return {velmora_stub_image_start, velmora_stub_image_end};
}

}  // namespace sim::qemu
