#include "ptrace/umip.hpp"

#include <capstone/capstone.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

constexpr std::uint8_t kInt3 = 0xCC;
constexpr std::size_t kLongestInstruction = 15;

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

bool prevented(unsigned id) {
  return id == X86_INS_SGDT || id == X86_INS_SIDT || id == X86_INS_SLDT || id == X86_INS_STR || id == X86_INS_SMSW;
}

// Whether the bytes at `at` are the opcode and ModRM byte of SGDT or SIDT,
// whatever prefixes come before: 0f 01 /0, /1 with a memory operand (the
// register forms are other instructions). Every encoding the processor runs
// has them. SLDT, STR and SMSW (0f 00 /0, /1 and 0f 01 /4) are guarded on
// the linear decode only: their opcodes are too common inside ordinary
// instructions (the immediate 15 reads as 0f 00 00, an SLDT) to refuse
// every image that holds one, and they reveal selectors and the low bits
// of CR0, not kernel addresses.
bool prevented_opcode(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  if (at + 2 >= bytes.size() || bytes[at] != 0x0F || bytes[at + 1] != 0x01) return false;
  unsigned mod = bytes[at + 2] >> 6, reg = (bytes[at + 2] >> 3) & 7;
  return (reg == 0 || reg == 1) && mod != 3;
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

[[noreturn]] void refuse(const ElfImage& image, const std::string& what) {
  throw ImageError(image.path + ": refused under user-mode instruction prevention: " + what);
}

}  // namespace

std::vector<std::uint64_t> find_prevented_instructions(const ElfImage& image) {
  for (const LoadSegment& load : image.loads)
    if (load.writable && load.executable)
      refuse(image, "the segment at " + hex(load.address) + " is writable and executable");

  Disassembler disassembler;
  // The linear decode of each segment from its first byte; undecodable
  // bytes are skipped.
  disassembler.skip_data(true);
  std::vector<std::uint64_t> found;
  // Per segment, per byte: inside an ordinary instruction of the linear decode.
  std::vector<std::vector<bool>> in_instruction;
  for (const CodeSegment& segment : image.code) {
    std::vector<bool> covered(segment.bytes.size(), false);
    std::size_t offset = 0;
    while (offset < segment.bytes.size()) {
      const cs_insn* insn = disassembler.at(segment.bytes.data() + offset, segment.bytes.size() - offset,
                                            segment.address + offset);
      if (!insn) break;
      if (prevented(insn->id)) found.push_back(insn->address);
      if (insn->id != X86_INS_INVALID && !prevented(insn->id))
        for (std::size_t i = offset; i < offset + insn->size && i < covered.size(); ++i) covered[i] = true;
      offset += insn->size;
    }
    in_instruction.push_back(std::move(covered));
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());

  // Every code segment as it will run, breakpoints planted: an opcode of
  // SGDT or SIDT left in bytes the linear decode took for data, or behind
  // the prefix of a guarded one, is reachable unguarded. One inside the
  // bytes of an ordinary instruction is not refused: ordinary code holds
  // them all the time (a call to 0x10f bytes ahead reads e8 0f 01 00 00,
  // an SGDT one byte in), so refusing them would refuse ordinary images.
  // The instruction found around it names it. (File bytes that merely share a
  // page with the code are not examined: ordinary data there, such as the
  // word 15, reads as such an opcode.)
  disassembler.skip_data(false);
  for (std::size_t k = 0; k < image.code.size(); ++k) {
    const CodeSegment& segment = image.code[k];
    std::vector<std::uint8_t> bytes = segment.bytes;
    for (std::uint64_t address : found)
      if (address >= segment.address && address - segment.address < bytes.size())
        bytes[address - segment.address] = kInt3;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      if (!prevented_opcode(bytes, at) || in_instruction[k][at]) continue;
      std::string name = "an instruction of the descriptor-table family";
      std::uint64_t where = segment.address + at;
      for (std::size_t back = 0; back < kLongestInstruction && back <= at; ++back) {
        std::size_t start = at - back;
        const cs_insn* insn = disassembler.at(bytes.data() + start, std::min(kLongestInstruction, bytes.size() - start),
                                              segment.address + start);
        if (insn && prevented(insn->id) && start + insn->size > at) {
          name = insn->mnemonic;
          where = insn->address;
          break;
        }
      }
      refuse(image, name + " at " + hex(where) + " lies off the instruction stream");
    }
  }
  return found;
}

}  // namespace sim
