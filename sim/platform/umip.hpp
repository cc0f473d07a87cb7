// User-mode instruction prevention as the runner provides it. This host
// lets ring 3 read the descriptor-table registers (it emulates SGDT, SIDT
// and SMSW and may run SLDT and STR), so the runner finds those instructions
// in the image's code and plants a breakpoint on each; reaching one ends the
// program with a general-protection fault, as the processor would.
//
// A breakpoint only guards an instruction entered at its first byte, and
// only while the code cannot change. So an image is refused when any
// segment is writable and executable, or when a prevented opcode sits in
// code where the linear decode found no instruction, or behind the prefix
// of a guarded one. One inside the bytes of an ordinary instruction is
// taken out of reach by displacing that instruction (displace.hpp), or the
// image is refused. Bytes that are not code (code_map.hpp: the ELF and
// program headers, read-only data) are never decoded as instructions: a
// prevented opcode there gets a breakpoint on its first byte, or, on a page
// holding no code, the page loses its execute right instead.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/displace.hpp"
#include "platform/elf_image.hpp"

namespace sim {

struct UmipGuard {
  // Addresses of the SGDT, SIDT, SLDT, STR and SMSW instructions on the
  // linear decode of the executable segments: where the breakpoints go.
  std::vector<std::uint64_t> breakpoints;
  // Displaced instructions: the patches over the code (applied after the
  // breakpoints) and the pages they jump to (mapped only when there are
  // patches).
  std::vector<CodePatch> patches;
  DisplacedPages pages;
  // Bytes the host maps executable beside a segment's own file bytes that
  // belong to no segment (the file's neighbouring bytes, such as the
  // constants, a second time): overwritten with int3 before the program
  // runs.
  std::vector<Span> fills;
  // Pages of executable segments that hold no code: mapped read-only, so
  // that the program reads its data there as it is. The prevented opcodes
  // in them get no breakpoint (`unplanted`); a jump to one faults on the
  // fetch, which is reported as the general-protection fault.
  std::vector<Span> data_pages;
  std::vector<std::uint64_t> unplanted;
};

// Throws ImageError naming the address when the image cannot be guarded.
UmipGuard guard_prevented_instructions(const ElfImage& image);

}  // namespace sim
