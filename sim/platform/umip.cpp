#include "platform/umip.hpp"

#include "model/text.hpp"
#include "platform/code_map.hpp"
#include "platform/x86.hpp"

#include <capstone/capstone.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

// Bounds on the guard's work, whatever the image: the pages of its
// executable segments in all (one segment of the largest size, 16 MiB, with
// room for partial pages) and the breakpoints, each written into the
// program on its own.
constexpr std::uint64_t kMaxCodePages = (16u << 20) + (64u << 10);
constexpr std::size_t kMaxBreakpoints = 4096;


bool prevented(unsigned id) {
  return id == X86_INS_SGDT || id == X86_INS_SIDT || id == X86_INS_SLDT || id == X86_INS_STR || id == X86_INS_SMSW;
}

class Disassembler {
 public:
  Disassembler() {
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle_) != CS_ERR_OK)
      throw std::runtime_error("capstone: cannot open an x86-64 disassembler");
    insn_ = cs_malloc(handle_);
  }
  ~Disassembler() {
    cs_free(insn_, 1);
    cs_close(&handle_);
  }
  Disassembler(const Disassembler&) = delete;
  Disassembler& operator=(const Disassembler&) = delete;

  // The instruction at address (bytes[0]), or nothing when none decodes.
  const cs_insn* at(const std::uint8_t* bytes, std::size_t size, std::uint64_t address) {
    return cs_disasm_iter(handle_, &bytes, &size, &address, insn_) ? insn_ : nullptr;
  }
  void skip_data(bool on) { cs_option(handle_, CS_OPT_SKIPDATA, on ? CS_OPT_ON : CS_OPT_OFF); }
  csh handle() const { return handle_; }

 private:
  csh handle_ = 0;
  cs_insn* insn_ = nullptr;
};

bool within(std::uint64_t address, const std::vector<Span>& spans) {
  for (const Span& span : spans)
    if (address >= span.address && address - span.address < span.size) return true;
  return false;
}

// The executable pages that hold no byte of code: whole pages, merged.
std::vector<Span> data_pages(const ElfImage& image, const CodeMap& map) {
  std::set<std::uint64_t> code_pages;
  for (const Span& code : map.code)
    for (std::uint64_t page = code.address & ~(kPage - 1); page < code.address + code.size; page += kPage)
      code_pages.insert(page);
  std::vector<Span> pages;
  for (const CodeSegment& segment : image.code)
    for (std::uint64_t at = 0; at < segment.mapped.size(); at += kPage) {
      const std::uint64_t page = segment.mapped_address + at;
      // A page a writable segment shares is left as the host maps it:
      // taking the execute right must never take the write right too.
      bool writable = false;
      for (const LoadSegment& load : image.loads)
        writable = writable || (load.writable && load.address < page + kPage && page < load.address + load.size);
      if (writable || code_pages.count(page) || within(page, pages)) continue;
      if (!pages.empty() && pages.back().address + pages.back().size == page)
        pages.back().size += kPage;
      else
        pages.push_back({page, kPage});
    }
  std::sort(pages.begin(), pages.end(), [](const Span& a, const Span& b) { return a.address < b.address; });
  return pages;
}

// The displaced instructions' pages: a page clear of the image's highest
// segment.
std::uint64_t displaced_pages_at(const ElfImage& image) {
  std::uint64_t end = 0;
  for (const LoadSegment& load : image.loads) end = std::max(end, load.address + load.size);
  return ((end + 0xFFF) & ~std::uint64_t{0xFFF}) + 0x1000;
}

// Why an image cannot be guarded; made an ImageError naming the path by
// guard_prevented_instructions.
struct Refusal {
  std::string what;
};

[[noreturn]] void refuse(const ElfImage&, const std::string& what) { throw Refusal{what}; }

// The executable pages' bytes outside the segment's own file bytes. Those
// of no segment are filled with int3 (a jump there faults). Those of
// another segment sharing a page run as much as the segment's own: a
// prevented opcode there, or one begun in the segment's last bytes and
// completed there, gets a breakpoint where its first byte is data (the
// other segment is not executable, or the map calls the byte data), and
// refuses the image where it is code.
void guard_beside(const ElfImage& image, const CodeMap& map, const CodeSegment& segment, UmipGuard& guard,
                  std::vector<std::uint64_t>& data_breakpoints) {
  std::vector<std::uint8_t> view = segment.mapped;
  const std::uint64_t own_from = segment.address - segment.mapped_address;
  const std::uint64_t own_to = own_from + segment.bytes.size();
  auto of_another = [&](std::uint64_t address) -> const LoadSegment* {
    for (const LoadSegment& load : image.loads)
      if (load.address != segment.address && address >= load.address && address - load.address < load.size)
        return &load;
    return nullptr;
  };
  for (std::uint64_t at = 0; at < view.size(); ++at) {
    if (at >= own_from && at < own_to) continue;
    const std::uint64_t address = segment.mapped_address + at;
    if (of_another(address)) continue;
    view[at] = kInt3;
    if (!guard.fills.empty() && guard.fills.back().address + guard.fills.back().size == address)
      ++guard.fills.back().size;
    else
      guard.fills.push_back({address, 1});
  }
  for (std::uint64_t at = 0; at < view.size(); ++at) {
    if (at >= own_from && at + 2 < own_to) continue;
    const char* name = prevented_opcode(view.data(), view.size(), at);
    if (!name) continue;
    const std::uint64_t address = segment.mapped_address + at;
    const LoadSegment* other = at >= own_from && at < own_to ? nullptr : of_another(address);
    if (other ? !other->executable : !map.is_code(address)) {
      view[at] = kInt3;
      data_breakpoints.push_back(address);
      continue;
    }
    refuse(image, std::string(name) + " at " + hex(address) + " in bytes mapped executable beside the segment at " +
                      hex(segment.address));
  }
}

// Every executable byte as the program will run it: the segments' pages
// merged where they share a page or meet, with the breakpoints, the int3
// fills and the patches written in the order the runner writes them, and
// the displaced instructions' page. Each segment was guarded on its own
// bytes, and its last bytes run on into the next one's page, so the whole
// is looked at once more at every offset.
void check_as_run(const ElfImage& image, const UmipGuard& guard) {
  struct Run {
    std::uint64_t address = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<const CodeSegment*> order;
  for (const CodeSegment& segment : image.code) order.push_back(&segment);
  std::sort(order.begin(), order.end(),
            [](const CodeSegment* a, const CodeSegment* b) { return a->mapped_address < b->mapped_address; });
  std::vector<Run> runs;
  for (const CodeSegment* segment : order) {
    const std::uint64_t from = segment->mapped_address, to = from + segment->mapped.size();
    if (runs.empty() || runs.back().address + runs.back().bytes.size() < from) {
      runs.push_back({from, segment->mapped});
      continue;
    }
    // The same pages as read from the program: what overlaps is the same.
    Run& run = runs.back();
    const std::uint64_t end = run.address + run.bytes.size();
    if (to > end)
      run.bytes.insert(run.bytes.end(), segment->mapped.end() - std::ptrdiff_t(to - end), segment->mapped.end());
  }
  auto write = [&](std::uint64_t address, std::uint8_t byte) {
    for (Run& run : runs)
      if (address >= run.address && address - run.address < run.bytes.size()) run.bytes[address - run.address] = byte;
  };
  for (std::uint64_t address : guard.breakpoints) write(address, kInt3);
  for (const Span& span : guard.fills)
    for (std::uint64_t i = 0; i < span.size; ++i) write(span.address + i, kInt3);
  for (const CodePatch& patch : guard.patches)
    for (std::size_t i = 0; i < patch.bytes.size(); ++i) write(patch.address + i, patch.bytes[i]);
  // Pages of data only are not executable: the runs stop at them (the
  // runs are whole pages).
  if (!guard.data_pages.empty()) {
    std::vector<Run> executable;
    for (const Run& run : runs)
      for (std::uint64_t at = 0; at < run.bytes.size();) {
        const bool data = within(run.address + at, guard.data_pages);
        std::uint64_t until = at;
        while (until < run.bytes.size() && within(run.address + until, guard.data_pages) == data) until += kPage;
        until = std::min<std::uint64_t>(until, run.bytes.size());
        if (!data)
          executable.push_back({run.address + at, std::vector<std::uint8_t>(run.bytes.begin() + std::ptrdiff_t(at),
                                                                            run.bytes.begin() + std::ptrdiff_t(until))});
        at = until;
      }
    runs = std::move(executable);
  }
  // The copies' page as mapped: the copies, then int3 to its end.
  if (!guard.patches.empty()) {
    std::vector<std::uint8_t> copies = guard.pages.code;
    copies.resize(kPage, kInt3);
    runs.push_back({guard.pages.code_at, std::move(copies)});
  }
  for (const Run& run : runs) {
    for (std::size_t at = 0; at < run.bytes.size(); ++at)
      if (const char* name = prevented_opcode(run.bytes.data(), run.bytes.size(), at))
        refuse(image, std::string(name) + " at " + hex(run.address + at) +
                          " in the code as it would run: across segments, or formed by the runner's own writes");
    // The last bytes run on into whatever the host maps next: the trap
    // backend's handler code, say, whose first byte completes 0f 01 as an
    // SGDT. A 0f there, or 0f 00 or 0f 01, is the start of one.
    const std::size_t size = run.bytes.size();
    std::size_t open = 0;
    if (size >= 1 && run.bytes[size - 1] == 0x0F) open = 1;
    if (size >= 2 && run.bytes[size - 2] == 0x0F && run.bytes[size - 1] <= 0x01) open = 2;
    if (open)
      refuse(image, "the executable bytes at " + hex(run.address + size - open) +
                        " end in the start of a prevented instruction, which the page after them could complete");
  }
}

UmipGuard guard_uncached(const ElfImage& image) {
  for (const LoadSegment& load : image.loads)
    if (load.writable && load.executable)
      refuse(image, "the segment at " + hex(load.address) + " is writable and executable");
  // Two executable segments over the same bytes decode them each their own
  // way: one decode's breakpoint or patch lands inside the other's
  // instructions and changes what they do.
  for (std::size_t i = 0; i < image.loads.size(); ++i)
    for (std::size_t j = i + 1; j < image.loads.size(); ++j) {
      const LoadSegment &a = image.loads[i], &b = image.loads[j];
      if (a.executable && b.executable && a.address < b.address + b.size && b.address < a.address + a.size)
        refuse(image, "the executable segments at " + hex(a.address) + " and " + hex(b.address) + " overlap");
    }
  std::uint64_t code_pages = 0;
  for (const CodeSegment& segment : image.code) code_pages += segment.mapped.size();
  if (code_pages > kMaxCodePages)
    refuse(image, "its executable segments map " + std::to_string(code_pages) + " bytes in all, more than the " +
                      std::to_string(kMaxCodePages) + " the guard examines");

  // The linear decode of the code, each stretch from its first byte;
  // undecodable bytes are skipped. What is code rests on the file's
  // headers until a direct transfer in it says otherwise: then again, with
  // the map revised (code_map.hpp).
  CodeMap map = headers_map(image);
  Disassembler disassembler;
  disassembler.skip_data(true);
  std::vector<std::uint64_t> found;
  // Per segment, per byte: the offset of the ordinary instruction of the
  // linear decode it belongs to, or kNone (a segment is at most 16 MiB:
  // four bytes of offset per byte of code).
  constexpr std::uint32_t kNone = ~std::uint32_t{0};
  std::vector<std::vector<std::uint32_t>> in_instruction;
  for (;;) {
    found.clear();
    in_instruction.clear();
    std::vector<std::uint64_t> targets;
    for (const CodeSegment& segment : image.code) {
      std::vector<std::uint32_t> covered(segment.bytes.size(), kNone);
      for (const Span& code : map.code) {
        const std::uint64_t from = std::max(code.address, segment.address);
        const std::uint64_t to = std::min(code.address + code.size, segment.address + segment.bytes.size());
        std::size_t offset = from - segment.address;
        while (from < to && offset < to - segment.address) {
          const cs_insn* insn = disassembler.at(segment.bytes.data() + offset, to - segment.address - offset,
                                                segment.address + offset);
          if (!insn) break;
          if (prevented(insn->id)) found.push_back(insn->address);
          if (insn->id != X86_INS_INVALID && !prevented(insn->id))
            for (std::size_t i = offset; i < offset + insn->size && i < covered.size(); ++i)
              covered[i] = std::uint32_t(offset);
          std::uint64_t target = 0;
          if (insn->id != X86_INS_INVALID && relative_target(insn->bytes, insn->size, insn->address, target))
            targets.push_back(target);
          offset += insn->size;
        }
      }
      in_instruction.push_back(std::move(covered));
    }
    std::optional<CodeMap> next = revised_map(image, map, targets);
    if (!next) break;
    map = std::move(*next);
  }

  // A prevented opcode in data gets a breakpoint on its first byte: a jump
  // there faults as the processor's prevention would, and nothing else of
  // the data changes. On a page of data only it needs none: the page loses
  // its execute right instead, and the data reads as it is. Code is
  // guarded instruction by instruction below.
  UmipGuard guard;
  guard.pages.code_at = displaced_pages_at(image);
  guard.data_pages = data_pages(image, map);
  std::vector<std::uint64_t> data_breakpoints;
  for (const CodeSegment& segment : image.code) guard_beside(image, map, segment, guard, data_breakpoints);
  // The data's bytes as they will run: the breakpoints of the code beside
  // them planted (a prefixed SGDT's first byte, int3, completes 0f 00 in
  // the data before it as STR %esp).
  std::sort(found.begin(), found.end());
  for (const CodeSegment& segment : image.code)
    for (std::size_t at = 0; at < segment.bytes.size(); ++at) {
      if (segment.bytes[at] != 0x0F || map.is_code(segment.address + at)) continue;
      std::uint8_t window[3] = {};
      std::size_t size = 0;
      for (; size < 3 && at + size < segment.bytes.size(); ++size)
        window[size] = std::binary_search(found.begin(), found.end(), segment.address + at + size)
                           ? kInt3
                           : segment.bytes[at + size];
      if (!prevented_opcode(window, size, 0)) continue;
      data_breakpoints.push_back(segment.address + at);
      if (found.size() + data_breakpoints.size() > kMaxBreakpoints) break;
    }
  for (std::uint64_t address : data_breakpoints)
    (within(address, guard.data_pages) ? guard.unplanted : found).push_back(address);
  std::sort(guard.unplanted.begin(), guard.unplanted.end());
  guard.unplanted.erase(std::unique(guard.unplanted.begin(), guard.unplanted.end()), guard.unplanted.end());
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.size() + guard.unplanted.size() > kMaxBreakpoints)
    refuse(image, "it holds " + std::to_string(found.size() + guard.unplanted.size()) +
                      " prevented instructions, more than the " + std::to_string(kMaxBreakpoints) +
                      " breakpoints the runner plants");
  // Every code segment as it will run, breakpoints planted: a prevented
  // opcode left in code the linear decode could not decode, or behind the
  // prefix of a guarded one, is reachable unguarded and refuses the image.
  // One inside the bytes of an ordinary instruction (ordinary code holds
  // them: a call 0x10f bytes ahead reads e8 0f 01 00 00) is taken out of
  // reach by displacing that instruction (displace.hpp).
  const std::string basis =
      map.sections_unused.empty() ? "" : " (the section headers were not used: " + map.sections_unused + ")";
  disassembler.skip_data(false);
  for (std::size_t k = 0; k < image.code.size(); ++k) {
    const CodeSegment& segment = image.code[k];
    std::vector<std::uint8_t> bytes = segment.bytes;
    for (const std::vector<std::uint64_t>* planted : {&found, &guard.unplanted})
      for (std::uint64_t address : *planted)
        if (address >= segment.address && address - segment.address < bytes.size())
          bytes[address - segment.address] = kInt3;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      const char* hidden = prevented_opcode(bytes.data(), bytes.size(), at);
      if (!hidden || !map.is_code(segment.address + at)) continue;
      if (in_instruction[k][at] != kNone) {
        const std::size_t start = in_instruction[k][at];
        std::vector<std::uint8_t> instruction(bytes.begin() + std::ptrdiff_t(start),
                                              bytes.begin() + std::ptrdiff_t(std::min(bytes.size(), start + 17)));
        // Every prevented opcode the instruction hides: where its patch puts
        // int3, a jump there is a planted breakpoint (a general-protection
        // fault, as the processor would raise).
        std::vector<std::size_t> entries;
        for (std::size_t j = start; j < bytes.size() && in_instruction[k][j] == start; ++j)
          if (prevented_opcode(bytes.data(), bytes.size(), j)) entries.push_back(j - start);
        std::string why;
        if (std::optional<CodePatch> patch =
                displace(segment.address + start, instruction, entries, guard.pages, why)) {
          std::copy(patch->bytes.begin(), patch->bytes.end(), bytes.begin() + std::ptrdiff_t(start));
          for (std::size_t entry : entries)
            if (patch->bytes[entry] == kInt3) found.push_back(segment.address + start + entry);
          guard.patches.push_back(std::move(*patch));
          continue;
        }
        refuse(image, std::string(hidden) + " hidden at " + hex(segment.address + at) + " inside the instruction at " +
                          hex(segment.address + start) + ", which cannot be displaced: " + why + basis);
      }
      std::string name = hidden;
      std::uint64_t where = segment.address + at;
      for (std::size_t back = 0; back < kLongestInstruction && back <= at; ++back) {
        std::size_t from = at - back;
        const cs_insn* insn = disassembler.at(bytes.data() + from, std::min(kLongestInstruction, bytes.size() - from),
                                              segment.address + from);
        if (insn && prevented(insn->id) && from + insn->size > at) {
          name = insn->mnemonic;
          where = insn->address;
          break;
        }
      }
      refuse(image, name + " at " + hex(where) + " lies off the instruction stream" + basis);
    }
  }
  guard.breakpoints = std::move(found);
  check_as_run(image, guard);
  return guard;
}

// The last image guarded and what came of it. A program that spawns the
// same large image again and again would hold the runner for the guard's
// seconds each time; comparing every byte the guard reads takes
// milliseconds, and only an image equal in all of them shares the result.
struct Guarded {
  bool valid = false;
  ElfImage image;  // its path aside
  UmipGuard guard;
  std::string refusal;  // empty when guarded
};

bool same_image(const ElfImage& a, const ElfImage& b) {
  return a.entry == b.entry && a.loads == b.loads && a.code == b.code && a.file_headers == b.file_headers &&
         a.sections == b.sections && a.sections_unread == b.sections_unread;
}

}  // namespace

UmipGuard guard_prevented_instructions(const ElfImage& image) {
  static std::mutex lock;  // runners in threads of one process share it
  static Guarded last;
  std::lock_guard<std::mutex> held(lock);
  if (!last.valid || !same_image(last.image, image)) {
    last = Guarded{};
    try {
      last.guard = guard_uncached(image);
    } catch (const Refusal& refusal) {
      last.refusal = refusal.what;
    }
    last.image = image;
    last.valid = true;
  }
  if (!last.refusal.empty())
    throw ImageError(image.path + ": refused under user-mode instruction prevention: " + last.refusal);
  return last.guard;
}

}  // namespace sim
