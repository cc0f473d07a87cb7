// Displaced instructions: how an SGDT or SIDT hidden inside an ordinary
// instruction's bytes (a call 0x10f bytes ahead reads e8 0f 01 00 00, an
// SGDT one byte in) is taken out of reach without refusing the image.
//
// The ordinary instruction is replaced by a jump to a copy of it on a page
// of the runner's, and the bytes it leaves behind are int3. Its copy does
// what it did: a relative call, jump or conditional jump becomes the same
// transfer through constants kept on a read-only data page (the call
// pushes the same return address); any other instruction that does not
// depend on where it stands is copied as it is and followed by a jump back.
// Whatever the program jumps into afterwards, the hidden opcode is no
// longer in any executable byte. An instruction that cannot be displaced
// (shorter than the five-byte jump, another control transfer, an operand
// relative to rip, or one whose copy would hold the opcode again) leaves
// the image refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Two pages mapped after the image when anything is displaced: the copies
// (read and execute) and, right after, their constants (read only).
struct DisplacedPages {
  std::uint64_t code_at = 0;
  std::vector<std::uint8_t> code;  // starts at code_at
  std::vector<std::uint8_t> data;  // starts at code_at + 4096
};

// Writes over the image's code.
struct CodePatch {
  std::uint64_t address = 0;
  std::vector<std::uint8_t> bytes;
};

// Adds the displacement of the instruction at `address` (its bytes, as
// mapped) to `pages` and answers the patch for the image, or nothing with
// the reason in `why`. `pages.code_at` must be set.
std::optional<CodePatch> displace(std::uint64_t address, const std::vector<std::uint8_t>& instruction,
                                  DisplacedPages& pages, std::string& why);

// Whether the bytes at `at` are the opcode and ModRM byte of SGDT or SIDT,
// whatever prefixes come before: 0f 01 /0, /1 with a memory operand (the
// register forms are other instructions).
bool hides_descriptor_read(const std::uint8_t* bytes, std::size_t size, std::size_t at);

}  // namespace sim
