// Displaced instructions: how a prevented instruction (SGDT, SIDT, SLDT,
// STR, SMSW) hidden inside an ordinary instruction's bytes is taken out of
// reach without refusing the image. Ordinary code holds them: a call 0x10f
// bytes ahead reads e8 0f 01 00 00, an SGDT one byte in; `mov $15, %esi`
// reads be 0f 00 00 00, an SLDT one byte in.
//
// The ordinary instruction is replaced by a jump to a copy of it on a page
// of the runner's, and the bytes it leaves behind are int3 (so is the hidden
// opcode's byte where the jump allows). Its copy does what it did: a
// relative call, jump or conditional jump becomes the same transfer
// through constants kept on a read-only data page (the call pushes the
// same return address); a move, test or arithmetic of an immediate into a
// register reads the immediate from a constant instead, and one into
// memory takes it from a register it borrows (saved and restored around
// it); one with an operand relative to rip is copied with its disp32 moved
// to reach the same address from the copy; any other instruction that does
// not depend on where it stands is copied as it is. Copies other than
// transfers are followed by a jump back.
// Whatever the program jumps into afterwards, the hidden opcode is no
// longer in any executable byte. An instruction that cannot be displaced
// (shorter than the five-byte jump, another control transfer, or one whose
// copy would hold the opcode again, such as an immediate beside an operand
// relative to rip) leaves the image refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Pages mapped after the image when anything is displaced: the copies (read
// and execute), an inaccessible page, their constants (read only) and a
// scratch page (read and write: where a copy saves the register it borrows).
// The page between keeps every rip-relative distance from a copy to a
// constant or the scratch page within 0x1000 to 0x3fff, whose bytes never
// hold a prevented opcode (from the next page, a distance of 0xff0 reads
// f0 0f 00 00: an SLDT).
inline constexpr std::uint64_t kDisplacedDataOffset = 2 * 4096;
inline constexpr std::uint64_t kDisplacedScratchOffset = 3 * 4096;
inline constexpr std::uint64_t kDisplacedSize = 4 * 4096;
struct DisplacedPages {
  std::uint64_t code_at = 0;
  // Starts at code_at: once there is a copy, a page of int3 with the copies
  // placed in it, and which bytes they take.
  std::vector<std::uint8_t> code;
  std::vector<bool> used;
  std::vector<std::uint8_t> data;  // starts at code_at + kDisplacedDataOffset
};

// Writes over the image's code: the jump to the copy (behind ds prefixes,
// which a jump ignores), then int3. For reports, the program's bytes from
// the instruction on, its size, where its copy lies and the instruction in
// the copy that does its work (0 for a jump, which only transfers).
struct CodePatch {
  std::uint64_t address = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> original;
  std::size_t size = 0;
  std::uint64_t copy_at = 0, standing_in = 0;
};

// Adds the displacement of the instruction at `address` (its bytes, as
// mapped, and a few after them) to `pages` and answers the patch for the
// image, or nothing with the reason in `why`. `entries` are the offsets in
// the instruction where a prevented opcode hides: the patch puts int3 there
// where it can (from the jump's end on, and the first one before it), so
// that a jump there faults as the processor would. `pages.code_at` must be
// set.
std::optional<CodePatch> displace(std::uint64_t address, const std::vector<std::uint8_t>& instruction,
                                  const std::vector<std::size_t>& entries, DisplacedPages& pages, std::string& why);

// The prevented instruction whose opcode and ModRM byte are the bytes at
// `at`, whatever prefixes come before, or nullptr: SLDT 0f 00 /0, STR
// 0f 00 /1, SMSW 0f 01 /4, and SGDT 0f 01 /0 and SIDT 0f 01 /1 with a
// memory operand (their register forms are other instructions).
const char* prevented_opcode(const std::uint8_t* bytes, std::size_t size, std::size_t at);

}  // namespace sim
