// Which bytes of an image's executable segments are code. Prevention guards
// code instruction by instruction (a hidden opcode inside an instruction is
// displaced, or the image refused) and data byte by byte (a hidden opcode
// there gets a planted breakpoint). Ordinary toolchains map bytes that no
// processor runs into executable segments: the ELF header and the program
// headers (whose section-header offset 0x0f00 to 0x0fff reads 0f 00 00, an
// SLDT), and read-only data.
//
// The section headers say which sections are code, but a loader needs none
// of them, so nothing holds them to the truth. They are used only when they
// agree with the segments (every allocated section in an executable segment
// lies whole in its file bytes, at the matching file offset, overlapping no
// other), the entry point lies in an executable section, and no direct
// call, jump or conditional jump decoded from the executable sections leads
// into bytes they call data. Otherwise only the ELF header and the program
// header table count as data, and only while neither the entry nor such a
// transfer leads into them.
//
// Safety does not rest on this decision: whatever it says, no executable
// byte is left holding a prevented opcode (umip.cpp checks the bytes as
// they will run). A lie can only cost the liar: code taken for data gets a
// breakpoint inside its instructions instead of being displaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/elf_image.hpp"

namespace sim {

struct CodeMap {
  // Sorted, disjoint and not adjacent: the code within the executable
  // segments' file bytes. Every other byte of them is data.
  std::vector<Span> code;
  // Why the section headers were not used; empty when they were.
  std::string sections_unused;
  // What the map rests on, from most data to none.
  enum class Basis { sections, headers_only, none } basis = Basis::sections;

  bool is_code(std::uint64_t address) const;
};

// The map the file's headers give, before the code is decoded: the
// executable sections if the section headers agree with the segments,
// else all but the ELF and program headers (or everything, when the entry
// lies in them).
CodeMap headers_map(const ElfImage& image);

// The next map to try when a direct transfer decoded linearly from
// `map.code` leads into what the map calls data (the sections dropped, then
// the headers taken for code too); nothing when none does and `map` stands.
// A caller that decodes the code anyway decodes each map it is given.
std::optional<CodeMap> revised_map(const ElfImage& image, const CodeMap& map,
                                   const std::vector<std::uint64_t>& targets);

// headers_map, revised until it stands (decoding the code itself).
CodeMap map_code(const ElfImage& image);

// The target of a relative call, jump, conditional jump, loop or jrcxz
// whose bytes (capstone's decode, `size` of them) start at `address`; false
// for any other instruction.
bool relative_target(const std::uint8_t* bytes, std::size_t size, std::uint64_t address, std::uint64_t& target);

}  // namespace sim
