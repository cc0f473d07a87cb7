#include "defects/platform_faults.hpp"

#include <capstone/capstone.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace sim {

namespace {

constexpr std::uint8_t kHlt = 0xF4;
constexpr std::uint64_t kPage = 4096;
// The timer's period while a defect of preemption is switched on.
constexpr std::chrono::milliseconds kTimerSlice{2};

// The 64-bit register a capstone register of any width lives in.
std::uint64_t* full_register(Registers& regs, unsigned reg) {
  switch (reg) {
    case X86_REG_AL: case X86_REG_AX: case X86_REG_EAX: case X86_REG_RAX: return &regs.rax;
    case X86_REG_BL: case X86_REG_BX: case X86_REG_EBX: case X86_REG_RBX: return &regs.rbx;
    case X86_REG_CL: case X86_REG_CX: case X86_REG_ECX: case X86_REG_RCX: return &regs.rcx;
    case X86_REG_DL: case X86_REG_DX: case X86_REG_EDX: case X86_REG_RDX: return &regs.rdx;
    case X86_REG_SIL: case X86_REG_SI: case X86_REG_ESI: case X86_REG_RSI: return &regs.rsi;
    case X86_REG_DIL: case X86_REG_DI: case X86_REG_EDI: case X86_REG_RDI: return &regs.rdi;
    case X86_REG_R8B: case X86_REG_R8W: case X86_REG_R8D: case X86_REG_R8: return &regs.r8;
    case X86_REG_R9B: case X86_REG_R9W: case X86_REG_R9D: case X86_REG_R9: return &regs.r9;
    case X86_REG_R10B: case X86_REG_R10W: case X86_REG_R10D: case X86_REG_R10: return &regs.r10;
    case X86_REG_R11B: case X86_REG_R11W: case X86_REG_R11D: case X86_REG_R11: return &regs.r11;
    case X86_REG_R12B: case X86_REG_R12W: case X86_REG_R12D: case X86_REG_R12: return &regs.r12;
    case X86_REG_R13B: case X86_REG_R13W: case X86_REG_R13D: case X86_REG_R13: return &regs.r13;
    case X86_REG_R14B: case X86_REG_R14W: case X86_REG_R14D: case X86_REG_R14: return &regs.r14;
    case X86_REG_R15B: case X86_REG_R15W: case X86_REG_R15D: case X86_REG_R15: return &regs.r15;
    default: return nullptr;
  }
}

// Up to 16 bytes of code from address, as many as are readable.
std::size_t read_code(Memory& memory, std::uint64_t address, std::uint8_t (&code)[16]) {
  const std::size_t first = std::min<std::uint64_t>(sizeof code, kPage - address % kPage);
  if (!memory.read(address, {code, first})) return 0;
  if (first < sizeof code && memory.read(address + first, {code + first, sizeof code - first})) return sizeof code;
  return first;
}

// A read of page 0 as if a zero-filled page were mapped there, readable
// only: a load into a register gives 0 and the program goes on after the
// instruction. False for a write (it faults as on a read-only page) and for
// an instruction that cannot be decoded.
bool access_zero_page(Registers& regs, Memory& memory) {
  std::uint8_t code[16] = {};
  const std::size_t length = read_code(memory, regs.rip, code);
  csh handle;
  if (length == 0 || cs_open(CS_ARCH_X86, CS_MODE_64, &handle) != CS_ERR_OK) return false;
  cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  cs_insn* insn = nullptr;
  bool done = false;
  if (cs_disasm(handle, code, length, regs.rip, 1, &insn) == 1) {
    const cs_x86& x86 = insn->detail->x86;
    bool writes = false;
    for (std::uint8_t i = 0; i < x86.op_count; ++i)
      writes |= x86.operands[i].type == X86_OP_MEM && (x86.operands[i].access & CS_AC_WRITE);
    if (!writes) {
      if (x86.op_count >= 1 && x86.operands[0].type == X86_OP_REG)
        if (std::uint64_t* target = full_register(regs, x86.operands[0].reg)) *target = 0;
      regs.rip += insn->size;
      done = true;
    }
  }
  if (insn) cs_free(insn, 1);
  cs_close(&handle);
  return done;
}

class FaultyPlatform : public PlatformHooks {
 public:
  explicit FaultyPlatform(const PlatformFaults& faults) : faults_(faults) {}

  ProgramSettings settings(ProgramSettings settings) const override {
    if (faults_.stack_unguarded) settings.guard = false;
    if (faults_.no_umip) settings.umip = false;
    return settings;
  }

  bool at_return() const override { return faults_.return_clobbers_rbx; }

  std::optional<std::chrono::nanoseconds> timer() const override {
    if (faults_.preempt_clobbers || faults_.never_preempts) return kTimerSlice;
    return std::nullopt;
  }

  void started(u64 pid) override { quiet_[pid] = false; }
  void ended(u64 pid) override { quiet_.erase(pid); }
  void calling(u64 pid) override { quiet_[pid] = false; }

  void returned(u64, u64 number, Registers& regs) override {
    // The entry path used rbx as scratch and left the call number in it.
    if (faults_.return_clobbers_rbx) regs.rbx = number;
  }

  bool fault(u64, const End& fault, Registers& regs, Memory& memory) override {
    if (fault.kind == End::Kind::gp_fault && faults_.hlt_skipped) {
      std::uint8_t byte = 0;
      if (!memory.read(regs.rip, {&byte, 1}) || byte != kHlt) return false;
      regs.rip += 1;
      return true;
    }
    if (fault.kind == End::Kind::page_fault && fault.value < kPage && faults_.page_zero_readable)
      return access_zero_page(regs, memory);
    return false;
  }

  void interrupted(u64, Registers& regs) override {
    // Returned through the call path: rcx and r11 hold the return address
    // and the flags, as sysret leaves them.
    if (!faults_.preempt_clobbers) return;
    regs.rcx = regs.rip;
    regs.r11 = regs.rflags;
  }

  bool keeps_processor(u64 pid) override {
    if (!faults_.never_preempts) return false;
    // Ran from one interrupt to the next without a call: nothing takes the
    // processor from it any more.
    bool& quiet = quiet_[pid];
    const bool keeps = quiet;
    quiet = true;
    return keeps;
  }

 private:
  PlatformFaults faults_;
  std::map<u64, bool> quiet_;  // every live program: interrupted since its last call
};

}  // namespace

PlatformFaults platform_faults(const Defects& defects) {
  PlatformFaults f;
#define MODEL(...)
#define PLATFORM(...) __VA_ARGS__;
#define DEFECT(id, name, facility, backends, description, carried_out, ...) \
  if (defects.has(Defect::id)) {                                             \
    carried_out                                                              \
  }
#include "defects/defects.def"
#undef DEFECT
#undef PLATFORM
#undef MODEL
  return f;
}

std::unique_ptr<PlatformHooks> platform_hooks(const Defects& defects) {
  const PlatformFaults faults = platform_faults(defects);
  if (faults == PlatformFaults{}) return nullptr;
  return std::make_unique<FaultyPlatform>(faults);
}

}  // namespace sim
