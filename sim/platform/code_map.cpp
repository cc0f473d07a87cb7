/*
 * Decides which bytes of an ELF image's executable segments are code. headers_map first tries the
 * section headers through code_by_sections, and when they are unusable falls back to
 * without_headers, which takes the ELF and program headers out. map_code then decodes the current
 * code spans linearly with capstone, collects direct transfer targets through relative_target, and
 * asks revised_map whether any target lands in executable bytes the map calls data, lowering the
 * basis from sections to headers_only to none until no target does. Span lists are kept sorted,
 * disjoint and non-adjacent by merged, so that within can search them with a binary search.
 */
#include "platform/code_map.hpp"

#include "model/text.hpp"

#include <capstone/capstone.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace sim {

namespace {


std::uint64_t end_of(const Span& span) { return span.address + span.size; }

// upper_bound finds the first span that starts after the address, so only the span before it can
// contain it; with spans {0x1000,0x100} and {0x2000,0x10}, 0x1080 is inside because 0x80 < 0x100.
// The subtraction avoids computing address+size.
bool within(std::uint64_t address, const std::vector<Span>& spans) {
  auto after = std::upper_bound(spans.begin(), spans.end(), address,
                                [](std::uint64_t a, const Span& s) { return a < s.address; });
  return after != spans.begin() && address - std::prev(after)->address < std::prev(after)->size;
}

// Sorted, disjoint and not adjacent.
std::vector<Span> merged(std::vector<Span> spans) {
  // After sorting, a span that starts at or before the end of the last output span is folded into
  // it, so {0x10,0x10} and {0x20,0x8} become {0x10,0x18}; spans of size zero are dropped.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.address < b.address; });
  std::vector<Span> out;
  for (const Span& span : spans) {
    if (span.size == 0) continue;
    if (!out.empty() && span.address <= end_of(out.back()))
      out.back().size = std::max(end_of(out.back()), end_of(span)) - out.back().address;
    else
      out.push_back(span);
  }
  return out;
}

// `spans` without the bytes of `holes` (both merged).
std::vector<Span> without(const std::vector<Span>& spans, const std::vector<Span>& holes) {
  std::vector<Span> out;
  for (const Span& span : spans) {
    std::uint64_t at = span.address;
    for (const Span& hole : holes) {
      if (end_of(hole) <= at || hole.address >= end_of(span)) continue;
      if (hole.address > at) out.push_back({at, hole.address - at});
      at = std::max(at, end_of(hole));
    }
    if (at < end_of(span)) out.push_back({at, end_of(span) - at});
  }
  return out;
}

// The executable segments' file bytes.
std::vector<Span> executable_bytes(const ElfImage& image) {
  std::vector<Span> spans;
  // Uses each segment's file bytes (bytes.size()) as its extent.
  for (const CodeSegment& segment : image.code) spans.push_back({segment.address, segment.bytes.size()});
  return merged(spans);
}

// Every direct transfer target found by decoding `code` linearly (the
// executable segments' bytes, `image.code`), undecodable bytes skipped.
std::vector<std::uint64_t> transfer_targets(const ElfImage& image, const std::vector<Span>& code) {
  csh handle = 0;
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle) != CS_ERR_OK)
    throw std::runtime_error("capstone: cannot open an x86-64 disassembler");
  // With SKIPDATA on, capstone steps over bytes it cannot decode instead of stopping; those come
  // back as pseudo-instructions, which the invalid-id test below filters out.
  cs_option(handle, CS_OPT_SKIPDATA, CS_OPT_ON);
  cs_insn* insn = cs_malloc(handle);
  std::vector<std::uint64_t> targets;
  for (const CodeSegment& segment : image.code)
    for (const Span& span : code) {
      // Each code span is clipped to each segment, so the pointer into segment.bytes and the byte
      // count stay within that segment's data.
      const std::uint64_t from = std::max(span.address, segment.address);
      const std::uint64_t to = std::min(end_of(span), segment.address + segment.bytes.size());
      if (from >= to) continue;
      const std::uint8_t* bytes = segment.bytes.data() + (from - segment.address);
      std::size_t size = to - from;
      std::uint64_t address = from;
      // cs_disasm_iter advances bytes, size and address past each decoded instruction.
      while (cs_disasm_iter(handle, &bytes, &size, &address, insn)) {
        std::uint64_t target = 0;
        if (insn->id != X86_INS_INVALID && relative_target(insn->bytes, insn->size, insn->address, target))
          targets.push_back(target);
      }
    }
  cs_free(insn, 1);
  cs_close(&handle);
  return targets;
}

// The executable sections as code, or nothing with the reason in `why`.
std::optional<std::vector<Span>> code_by_sections(const ElfImage& image, std::string& why) {
  // With no section headers read, the reason recorded by the ELF reader becomes the reason here.
  if (image.sections.empty()) {
    why = image.sections_unread;
    return std::nullopt;
  }
  std::vector<Span> code, data;
  for (const Section& section : image.sections) {
    // Rejecting a wrapping section keeps end_of from overflowing in the checks below.
    if (section.address > UINT64_MAX - section.size) {
      why = "the section at " + hex(section.address) + " wraps the address space";
      return std::nullopt;
    }
    const Span span{section.address, section.size};
    const CodeSegment* home = nullptr;
    bool touches = false;
    // touches means the section overlaps some executable segment's file bytes; home is a segment
    // that holds it whole. Sections that touch none are skipped.
    for (const CodeSegment& segment : image.code) {
      const std::uint64_t end = segment.address + segment.bytes.size();
      if (span.address < end && segment.address < end_of(span)) touches = true;
      if (span.address >= segment.address && end_of(span) <= end) home = &segment;
    }
    if (!touches) continue;
    // The file offset must match the address: a segment at offset 0x1000 and address 0x401000
    // needs a section at 0x401200 to have offset 0x1200.
    if (!home || section.offset - home->offset != section.address - home->address) {
      why = "the section at " + hex(section.address) + " does not match the file bytes of its executable segment";
      return std::nullopt;
    }
    (section.executable ? code : data).push_back(span);
  }
  code = merged(code);
  for (const Span& span : data)
    if (without({span}, code).size() != 1 || without({span}, code)[0].size != span.size) {
      why = "the section at " + hex(span.address) + " overlaps an executable one";
      return std::nullopt;
    }
  // A map whose entry point lies outside the code would be unusable, so the sections are rejected
  // instead.
  if (!within(image.entry, code)) {
    why = "the entry point " + hex(image.entry) + " lies in no executable section";
    return std::nullopt;
  }
  return code;
}

// All but the ELF and program headers, or all when the entry lies in them.
CodeMap without_headers(const ElfImage& image, std::string sections_unused) {
  CodeMap map;
  map.sections_unused = std::move(sections_unused);
  // The headers are merged so that within and without get sorted, disjoint spans.
  const std::vector<Span> executable = executable_bytes(image), headers = merged(image.file_headers);
  // If the entry lies in the header bytes, those bytes must run, so every executable byte counts
  // as code.
  map.basis = within(image.entry, headers) ? CodeMap::Basis::none : CodeMap::Basis::headers_only;
  map.code = map.basis == CodeMap::Basis::none ? executable : without(executable, headers);
  return map;
}

}  // namespace

// Correct only while code stays sorted and disjoint, as every builder here leaves it.
bool CodeMap::is_code(std::uint64_t address) const { return within(address, code); }

// Skips legacy prefixes and one REX byte, then accepts opcodes with an 8-bit displacement (EB, 70
// to 7F, E0 to E3) or a 32-bit one (E8, E9, 0F 80 to 8F). The displacement must end the
// instruction exactly, so any other length returns false.
bool relative_target(const std::uint8_t* bytes, std::size_t size, std::uint64_t address, std::uint64_t& target) {
  std::size_t i = 0;
  auto prefix = [](std::uint8_t b) {
    return b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x2E || b == 0x36 || b == 0x3E ||
           b == 0x26 || b == 0x64 || b == 0x65;
  };
  while (i < size && prefix(bytes[i])) ++i;
  // Only a single REX byte directly after the prefixes is taken.
  if (i < size && (bytes[i] & 0xF0) == 0x40) ++i;  // REX
  if (i >= size) return false;
  const std::uint8_t op = bytes[i];
  std::int64_t offset = 0;
  if (op == 0xEB || (op >= 0x70 && op <= 0x7F) || (op >= 0xE0 && op <= 0xE3)) {
    if (size != i + 2) return false;
    offset = std::int8_t(bytes[i + 1]);
  } else if (op == 0xE8 || op == 0xE9 || (op == 0x0F && i + 1 < size && (bytes[i + 1] & 0xF0) == 0x80)) {
    const std::size_t at = op == 0x0F ? i + 2 : i + 1;
    // An operand-size prefix makes the distance 16 bits on some processors:
    // no target this decode can vouch for.
    if (size != at + 4) return false;
    std::int32_t rel;
    std::memcpy(&rel, bytes + at, 4);
    offset = rel;
  } else {
    return false;
  }
  // The target is relative to the next instruction: E8 at 0x1000 with displacement 0x10 and size 5
  // gives 0x1015. The addition wraps modulo 2^64.
  target = address + size + std::uint64_t(offset);
  return true;
}

// The map keeps the default sections basis and an empty sections_unused.
CodeMap headers_map(const ElfImage& image) {
  std::string why;
  if (std::optional<std::vector<Span>> code = code_by_sections(image, why)) {
    CodeMap map;
    map.code = std::move(*code);
    return map;
  }
  return without_headers(image, why);
}

std::optional<CodeMap> revised_map(const ElfImage& image, const CodeMap& map,
                                   const std::vector<std::uint64_t>& targets) {
  // A map that already counts every executable byte as code cannot lose any more data, so it
  // stands.
  if (map.basis == CodeMap::Basis::none) return std::nullopt;
  const std::vector<Span> executable = executable_bytes(image);
  for (std::uint64_t target : targets) {
    // Targets outside the executable bytes, or already inside code, say nothing against the map.
    if (!within(target, executable) || map.is_code(target)) continue;
    // The first step moves from sections to the header-based map and records why; from
    // headers_only, the next step takes all executable bytes as code and keeps the earlier reason.
    if (map.basis == CodeMap::Basis::sections)
      return without_headers(image, "a direct transfer in the executable sections leads to " + hex(target) +
                                        ", which they call data");
    CodeMap all = map;
    all.basis = CodeMap::Basis::none;
    all.code = executable;
    return all;
  }
  return std::nullopt;
}

// Each revision lowers the basis, and none ends the loop, so there are at most two revisions and
// three decodes.
CodeMap map_code(const ElfImage& image) {
  CodeMap map = headers_map(image);
  while (std::optional<CodeMap> next = revised_map(image, map, transfer_targets(image, map.code))) map = *next;
  return map;
}

}  // namespace sim
