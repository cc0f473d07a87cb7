#include "defects/platform_faults.hpp"

#include <capstone/capstone.h>
#include <sys/user.h>

#include <cstddef>

#include "platform/tracee.hpp"

namespace sim {

namespace {

constexpr std::uint8_t kHlt = 0xF4;
constexpr std::uint64_t kPage = 4096;

bool timer_on(const Defects& defects) {
  return defects.has(Defect::preempt_clobbers_register) || defects.has(Defect::no_preemption);
}

// The 64-bit register a capstone register of any width lives in.
unsigned long long* full_register(user_regs_struct& regs, unsigned reg) {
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

// A read of page 0 as if a zero-filled page were mapped there, readable
// only: a load into a register gives 0 and the program goes on after the
// instruction. False for a write (it faults as on a read-only page) and for
// an instruction that cannot be decoded.
bool access_zero_page(pid_t host) {
  user_regs_struct regs = get_regs(host);
  std::uint8_t code[16];
  for (int w = 0; w < 2; ++w) {
    std::uint64_t word = peek_word(host, regs.rip + 8 * w);
    for (int b = 0; b < 8; ++b) code[8 * w + b] = std::uint8_t(word >> (8 * b));
  }
  csh handle;
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle) != CS_ERR_OK) return false;
  cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  cs_insn* insn = nullptr;
  bool done = false;
  if (cs_disasm(handle, code, sizeof code, regs.rip, 1, &insn) == 1) {
    const cs_x86& x86 = insn->detail->x86;
    bool writes = false;
    for (std::uint8_t i = 0; i < x86.op_count; ++i)
      writes |= x86.operands[i].type == X86_OP_MEM && (x86.operands[i].access & CS_AC_WRITE);
    if (!writes) {
      if (x86.op_count >= 1 && x86.operands[0].type == X86_OP_REG)
        if (unsigned long long* target = full_register(regs, x86.operands[0].reg)) *target = 0;
      regs.rip += insn->size;
      set_regs(host, regs);
      done = true;
    }
  }
  if (insn) cs_free(insn, 1);
  cs_close(&handle);
  return done;
}

}  // namespace

ProgramSettings PlatformFaults::settings(const Defects& defects, ProgramSettings settings) {
  if (defects.has(Defect::no_guard_page)) settings.guard = false;
  if (defects.has(Defect::umip_off)) settings.umip = false;
  return settings;
}

void PlatformFaults::started(pid_t host) { quiet_[host] = false; }

std::vector<pid_t> PlatformFaults::ended(pid_t host) {
  quiet_.erase(host);
  interrupted_.erase(host);
  held_.erase(host);
  return holder_ == host ? release() : std::vector<pid_t>{};
}

std::vector<pid_t> PlatformFaults::calling(pid_t host) {
  quiet_[host] = false;
  return holder_ == host ? release() : std::vector<pid_t>{};
}

void PlatformFaults::returned(const Defects& defects, pid_t host) {
  if (!defects.has(Defect::call_clobbers_callee_saved)) return;
  // The entry path used rbx as scratch and left the call number in it.
  user_regs_struct regs = get_regs(host);
  regs.rbx = regs.orig_rax;
  set_regs(host, regs);
}

std::optional<bool> PlatformFaults::on_signal(const Defects& defects, pid_t host, int signal,
                                              const siginfo_t& info) {
  if (signal == SIGSEGV && info.si_code == SI_KERNEL && defects.has(Defect::hlt_stepped_over)) {
    user_regs_struct regs = get_regs(host);
    if (std::uint8_t(peek_word(host, regs.rip)) != kHlt) return std::nullopt;
    regs.rip += 1;
    set_regs(host, regs);
    return true;
  }
  if (signal == SIGSEGV && info.si_code != SI_KERNEL && defects.has(Defect::page_zero_mapped) &&
      reinterpret_cast<std::uint64_t>(info.si_addr) < kPage) {
    if (!access_zero_page(host)) return std::nullopt;
    return true;
  }
  if (signal != SIGSTOP || !interrupted_.erase(host)) return std::nullopt;
  // The timer interrupt.
  if (defects.has(Defect::preempt_clobbers_register)) {
    // Returned through the call path: rcx and r11 hold the return address
    // and the flags, as sysret leaves them.
    user_regs_struct regs = get_regs(host);
    regs.rcx = regs.rip;
    regs.r11 = regs.eflags;
    set_regs(host, regs);
  }
  if (!defects.has(Defect::no_preemption)) return true;
  if (holder_) {
    if (*holder_ == host) return true;
    held_.insert(host);
    return false;
  }
  bool& quiet = quiet_[host];
  if (quiet) {
    // Ran from one interrupt to the next without a call: nothing takes the
    // processor from it any more.
    holder_ = host;
    for (const auto& [other, ignored] : quiet_)
      if (other != host && !interrupted_.count(other) && kill(other, SIGSTOP) == 0) interrupted_.insert(other);
  }
  quiet = true;
  return true;
}

std::optional<PlatformFaults::Time> PlatformFaults::tick(const Defects& defects, Time now) {
  if (!timer_on(defects)) return std::nullopt;
  if (now >= next_tick_) {
    for (const auto& [host, quiet] : quiet_)
      if (host != holder_ && !held_.count(host) && !interrupted_.count(host) && kill(host, SIGSTOP) == 0)
        interrupted_.insert(host);
    next_tick_ = now + kSlice;
  }
  return next_tick_;
}

std::vector<pid_t> PlatformFaults::release() {
  holder_.reset();
  std::vector<pid_t> resumed(held_.begin(), held_.end());
  held_.clear();
  return resumed;
}

}  // namespace sim
