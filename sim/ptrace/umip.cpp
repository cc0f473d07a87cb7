#include "ptrace/umip.hpp"

#include <capstone/capstone.h>

#include <stdexcept>

namespace sim {

std::vector<std::uint64_t> find_prevented_instructions(const ElfImage& image) {
  csh handle;
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle) != CS_ERR_OK)
    throw std::runtime_error("capstone: cannot open an x86-64 disassembler");
  cs_option(handle, CS_OPT_SKIPDATA, CS_OPT_ON);
  std::vector<std::uint64_t> found;
  cs_insn* insn = cs_malloc(handle);
  for (const CodeSegment& segment : image.code) {
    const std::uint8_t* code = segment.bytes.data();
    std::size_t size = segment.bytes.size();
    std::uint64_t address = segment.address;
    while (size > 0 && cs_disasm_iter(handle, &code, &size, &address, insn)) {
      switch (insn->id) {
        case X86_INS_SGDT:
        case X86_INS_SIDT:
        case X86_INS_SLDT:
        case X86_INS_STR:
        case X86_INS_SMSW: found.push_back(insn->address); break;
        default: break;
      }
    }
  }
  cs_free(insn, 1);
  cs_close(&handle);
  return found;
}

}  // namespace sim
