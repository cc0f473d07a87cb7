// Other encodings of one instruction, for a displaced copy that must not
// hold the original's bytes: the immediate or displacement that hides a
// prevented opcode (`mov $15, %esi` reads be 0f 00 00 00, an SLDT one byte
// in; `lea 0xfc6(%rsp), %rdx` holds c6 0f 00 00) is moved out of the
// instruction. Each does what the original did, with the same flags and
// the same single memory access; only the bytes differ.
//
// Only instructions with at most an operand-size prefix and one REX prefix
// before the opcode, and with no operand relative to rip, are re-encoded.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

struct Reencoded {
  // The instruction as re-encoded. With no scratch register, it ends in a
  // rip-relative disp32 (left out here) that is to reach a constant holding
  // `immediate`.
  std::vector<std::uint8_t> head;
  std::uint64_t immediate = 0;
  // With a scratch register (0 to 3: rax, rcx, rdx, rbx; one the original
  // does not use), `head` uses it: the copy saves it, sets it, runs `head`
  // and restores it. It is set from a constant holding `immediate`, or,
  // when `set_scratch` is not empty, by those bytes.
  int scratch = -1;
  std::vector<std::uint8_t> set_scratch;
};

// The re-encodings of the instruction (all of its `size` bytes), the most
// direct first; none when it has no other encoding here.
std::vector<Reencoded> reencodings(const std::uint8_t* bytes, std::size_t size);

}  // namespace sim
