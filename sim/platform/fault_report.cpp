#include "platform/fault_report.hpp"

#include "platform/x86.hpp"

#include <capstone/capstone.h>
#include <signal.h>

#include <cstdio>

#include "model/text.hpp"

namespace sim {

namespace {


// The page-fault error code's bits.
constexpr std::uint64_t kErrorWrite = 1u << 1;
constexpr std::uint64_t kErrorFetch = 1u << 4;

// Up to 15 bytes from `at`, as far as they can be read (an instruction at
// the end of the last mapped page is cut there), with planted breakpoints
// put back to the program's own bytes.
std::vector<std::uint8_t> read_code(Memory& memory, std::uint64_t at, const std::vector<std::uint64_t>& breakpoints,
                                    const std::vector<std::uint8_t>& replaced) {
  std::vector<std::uint8_t> code;
  std::uint64_t in_page = kPage - at % kPage;
  std::vector<std::uint8_t> first(std::min<std::uint64_t>(in_page, kLongestInstruction));
  if (!memory.read(at, first)) return code;
  code = first;
  if (code.size() < kLongestInstruction) {
    std::vector<std::uint8_t> rest(kLongestInstruction - code.size());
    if (memory.read(at + code.size(), rest)) code.insert(code.end(), rest.begin(), rest.end());
  }
  // The first record of an address holds the program's byte.
  for (std::size_t i = std::min(breakpoints.size(), replaced.size()); i-- > 0;)
    if (breakpoints[i] >= at && breakpoints[i] - at < code.size()) code[breakpoints[i] - at] = replaced[i];
  return code;
}

// A disassembler with operand details, closed when dropped.
struct InstructionDecoder {
  csh handle = 0;
  cs_insn* insn = nullptr;
  bool open = false;
  InstructionDecoder() {
    open = cs_open(CS_ARCH_X86, CS_MODE_64, &handle) == CS_ERR_OK;
    if (!open) return;
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
    insn = cs_malloc(handle);
  }
  ~InstructionDecoder() {
    if (insn) cs_free(insn, 1);
    if (open) cs_close(&handle);
  }
  // Decodes the first instruction of code at address; false when none.
  bool decode(std::span<const std::uint8_t> code, std::uint64_t address) {
    if (!open || !insn || code.empty()) return false;
    const std::uint8_t* bytes = code.data();
    std::size_t size = code.size();
    return cs_disasm_iter(handle, &bytes, &size, &address, insn);
  }
};

std::string instruction_text(std::span<const std::uint8_t> code, std::uint64_t at) {
  if (code.empty()) return "<unreadable>";
  InstructionDecoder disassembler;
  if (!disassembler.decode(code, at)) {
    std::string text = "<undecodable:";
    for (std::uint8_t b : code.first(std::min<std::size_t>(code.size(), 8))) {
      char byte[4];
      std::snprintf(byte, sizeof byte, " %02x", b);
      text += byte;
    }
    return text + ">";
  }
  std::string text = disassembler.insn->mnemonic;
  if (disassembler.insn->op_str[0] != '\0') text += std::string(" ") + disassembler.insn->op_str;
  return text;
}

// The value of a register an address is formed from; nothing for one the
// dump does not hold (a segment base, say).
std::optional<std::uint64_t> register_value(const FaultRegisters& regs, unsigned reg, std::uint64_t next_rip) {
  switch (reg) {
    case X86_REG_RAX: return regs.rax;
    case X86_REG_RBX: return regs.rbx;
    case X86_REG_RCX: return regs.rcx;
    case X86_REG_RDX: return regs.rdx;
    case X86_REG_RSI: return regs.rsi;
    case X86_REG_RDI: return regs.rdi;
    case X86_REG_RBP: return regs.rbp;
    case X86_REG_RSP: return regs.rsp;
    case X86_REG_R8: return regs.r8;
    case X86_REG_R9: return regs.r9;
    case X86_REG_R10: return regs.r10;
    case X86_REG_R11: return regs.r11;
    case X86_REG_R12: return regs.r12;
    case X86_REG_R13: return regs.r13;
    case X86_REG_R14: return regs.r14;
    case X86_REG_R15: return regs.r15;
    case X86_REG_RIP: return next_rip;
    case X86_REG_EAX: return regs.rax & 0xFFFF'FFFF;
    case X86_REG_EBX: return regs.rbx & 0xFFFF'FFFF;
    case X86_REG_ECX: return regs.rcx & 0xFFFF'FFFF;
    case X86_REG_EDX: return regs.rdx & 0xFFFF'FFFF;
    case X86_REG_ESI: return regs.rsi & 0xFFFF'FFFF;
    case X86_REG_EDI: return regs.rdi & 0xFFFF'FFFF;
    case X86_REG_EBP: return regs.rbp & 0xFFFF'FFFF;
    case X86_REG_ESP: return regs.rsp & 0xFFFF'FFFF;
    default: return std::nullopt;
  }
}

// Without an error code (the ptrace backend: Linux hands a tracer the
// fault's address but not its error code), the instruction tells the
// access: a fetch when rip is the address or the instruction runs into it;
// else the memory operand whose bytes hold the address, read or written;
// else what the instruction does to memory at all (push and call write the
// stack, pop and ret read it).
Access decoded_access(const FaultReport& fault, std::span<const std::uint8_t> code) {
  const FaultRegisters& regs = *fault.registers;
  const std::uint64_t address = fault.address;
  if (address == regs.rip) return Access::fetch;
  InstructionDecoder disassembler;
  if (!disassembler.decode(code, regs.rip)) {
    // Cut short by the page the fault is on.
    bool runs_into = address > regs.rip && address - regs.rip < kLongestInstruction;
    return runs_into ? Access::fetch : Access::read;
  }
  const cs_insn& insn = *disassembler.insn;
  if (address > regs.rip && address - regs.rip < insn.size) return Access::fetch;
  const cs_x86& x86 = insn.detail->x86;
  const std::uint64_t next_rip = regs.rip + insn.size;
  bool reads = false, writes = false;
  for (std::uint8_t i = 0; i < x86.op_count; ++i) {
    const cs_x86_op& op = x86.operands[i];
    if (op.type != X86_OP_MEM) continue;
    reads = reads || (op.access & CS_AC_READ);
    writes = writes || (op.access & CS_AC_WRITE);
    std::optional<std::uint64_t> base = op.mem.base == X86_REG_INVALID ? 0 : register_value(regs, op.mem.base, next_rip);
    std::optional<std::uint64_t> index =
        op.mem.index == X86_REG_INVALID ? 0 : register_value(regs, op.mem.index, next_rip);
    // fs and gs have bases the dump does not hold; the others are 0.
    if (!base || !index || op.mem.segment == X86_REG_FS || op.mem.segment == X86_REG_GS) continue;
    std::uint64_t start = *base + *index * std::uint64_t(op.mem.scale) + std::uint64_t(op.mem.disp);
    std::uint64_t size = op.size ? op.size : 1;
    if (address - start < size) return (op.access & CS_AC_WRITE) ? Access::write : Access::read;
  }
  if (writes) return Access::write;
  if (reads) return Access::read;
  switch (insn.id) {
    case X86_INS_PUSH:
    case X86_INS_PUSHFQ:
    case X86_INS_CALL:
    case X86_INS_ENTER: return Access::write;
    default: return Access::read;
  }
}

const char* access_name(Access access) {
  switch (access) {
    case Access::read: return "read";
    case Access::write: return "write";
    case Access::fetch: return "instruction fetch";
  }
  return "?";
}

}  // namespace

Access page_fault_access(const FaultReport& fault, std::span<const std::uint8_t> code) {
  if (fault.error_code) {
    if (*fault.error_code & kErrorFetch) return Access::fetch;
    return (*fault.error_code & kErrorWrite) ? Access::write : Access::read;
  }
  return decoded_access(fault, code);
}

std::string register_dump(const FaultRegisters& regs) {
  const std::pair<const char*, std::uint64_t> all[] = {
      {"rax", regs.rax}, {"rbx", regs.rbx}, {"rcx", regs.rcx}, {"rdx", regs.rdx}, {"rsi", regs.rsi},
      {"rdi", regs.rdi}, {"rbp", regs.rbp}, {"rsp", regs.rsp}, {"r8", regs.r8},   {"r9", regs.r9},
      {"r10", regs.r10}, {"r11", regs.r11}, {"r12", regs.r12}, {"r13", regs.r13}, {"r14", regs.r14},
      {"r15", regs.r15}, {"rip", regs.rip}, {"rflags", regs.rflags}};
  std::string text;
  for (std::size_t i = 0; i < std::size(all); ++i) {
    char cell[40];
    std::snprintf(cell, sizeof cell, "%-3s 0x%016llx", all[i].first, static_cast<unsigned long long>(all[i].second));
    if (i > 0) text += i % 4 == 0 ? "\n" : "  ";
    text += cell;
  }
  return text;
}

void report_fault(End& end, const FaultReport& fault, Memory& memory, const std::vector<std::uint64_t>& breakpoints,
                  const std::vector<std::uint8_t>& replaced, const std::vector<MovedInstruction>& moved) {
  const bool is_fault = end.kind == End::Kind::page_fault || end.kind == End::Kind::gp_fault ||
                        end.kind == End::Kind::cpu_fault;
  if (!fault.registers || !is_fault) return;
  const FaultRegisters& regs = *fault.registers;
  // Where the faulting instruction is: int3 (the program's or a planted
  // one) leaves rip past itself; a call into the host's vsyscall page
  // faults on its fetch there, whatever rip the host's emulation left.
  std::uint64_t at = regs.rip;
  if (fault.signal == SIGTRAP && fault.code == SI_KERNEL) at = regs.rip - 1;
  if (fault.signal == SIGSYS) at = fault.address;
  std::vector<std::uint8_t> code = read_code(memory, at, breakpoints, replaced);
  std::string what = end.describe();
  if (end.kind == End::Kind::page_fault) {
    Access access = fault.signal == SIGSYS ? Access::fetch : page_fault_access(fault, code);
    what = std::string("page fault: ") + access_name(access) + " at " + hex(fault.address);
  }
  std::string where = hex(at) + ": " + instruction_text(code, at);
  for (const MovedInstruction& m : moved) {
    if (m.standing_in != 0 && at == m.standing_in)
      where = hex(m.address) + ": " + instruction_text(m.bytes, m.address) + "; run displaced at " + hex(at);
    // Within its own bytes (now a jump and int3): what the program has there.
    if (at >= m.address && at - m.address < m.size && at - m.address < m.bytes.size())
      where = hex(at) + ": " + instruction_text(std::span(m.bytes).subspan(at - m.address), at);
  }
  end.report = what + " (rip " + where + ")";
  end.registers = register_dump(regs);
}

}  // namespace sim
