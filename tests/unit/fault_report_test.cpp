// Fault reports: the access of a page fault, from the error code or, as
// under ptrace, from the instruction; and the one-line report itself.
#include <gtest/gtest.h>

#include <signal.h>

#include <string_view>

#include "model/memory.hpp"
#include "platform/fault_report.hpp"

namespace {

using namespace sim;
using namespace std::string_view_literals;

constexpr u64 kCode = 0x10000;

struct AccessRow {
  const char* what;
  std::string_view code;  // the instruction's bytes at rip (as far as readable)
  FaultRegisters regs;
  u64 address;
  std::optional<u64> error_code;
  Access access;
};

FaultRegisters at(u64 rip, u64 rax = 0, u64 rsp = 0x7000, u64 rsi = 0, u64 rdi = 0) {
  FaultRegisters regs;
  regs.rip = rip;
  regs.rax = rax;
  regs.rsp = rsp;
  regs.rsi = rsi;
  regs.rdi = rdi;
  return regs;
}

TEST(FaultReport, PageFaultAccess) {
  const AccessRow rows[] = {
      {"store below rsp", "\x48\x89\x44\x24\xf8"sv, at(kCode), 0x6ff8, std::nullopt, Access::write},
      {"load", "\x8b\x00"sv, at(kCode, 0x10), 0x10, std::nullopt, Access::read},
      {"read-modify-write counts as a write", "\xff\x00"sv, at(kCode, 0x10), 0x12, std::nullopt, Access::write},
      {"push writes the stack", "\x50"sv, at(kCode), 0x6ff8, std::nullopt, Access::write},
      {"call writes the stack", "\xe8\x00\x00\x00\x00"sv, at(kCode), 0x6ff8, std::nullopt, Access::write},
      {"pop reads the stack", "\x58"sv, at(kCode), 0x7000, std::nullopt, Access::read},
      {"movsq: the destination", "\x48\xa5"sv, at(kCode, 0, 0x7000, 0x1000, 0x2000), 0x2004, std::nullopt,
       Access::write},
      {"movsq: the source", "\x48\xa5"sv, at(kCode, 0, 0x7000, 0x1000, 0x2000), 0x1000, std::nullopt, Access::read},
      {"rip-relative store", "\xc6\x05\xf0\xff\xff\xff\xc3"sv, at(kCode), kCode + 7 - 0x10, std::nullopt,
       Access::write},
      {"rip at the address", ""sv, at(0), 0, std::nullopt, Access::fetch},
      {"an instruction running into the next page", "\x48\x89"sv, at(0xfffe), 0x10000, std::nullopt,
       Access::fetch},
      // The error code, where the host gives it, is what counts.
      {"error code: write", "\x8b\x00"sv, at(kCode, 0x10), 0x10, 0x6, Access::write},
      {"error code: read", "\x48\x89\x44\x24\xf8"sv, at(kCode), 0x6ff8, 0x4, Access::read},
      {"error code: fetch", "\x8b\x00"sv, at(kCode, 0x10), 0x10, 0x15, Access::fetch},
  };
  for (const AccessRow& row : rows) {
    FaultReport fault{SIGSEGV, SEGV_MAPERR, row.address, row.regs.rip, row.regs, row.error_code};
    std::span<const std::uint8_t> code(reinterpret_cast<const std::uint8_t*>(row.code.data()), row.code.size());
    EXPECT_EQ(page_fault_access(fault, code), row.access) << row.what;
  }
}

TEST(FaultReport, OneLineAndRegisters) {
  ArrayMemory memory(kCode, 64);
  memory.put(kCode, "\x48\x89\x44\x24\xf8"sv);
  FaultReport store{SIGSEGV, SEGV_MAPERR, 0x6ff8, kCode, at(kCode, 0x1234), std::nullopt};
  End end = End::page_fault(0x6ff8);
  report_fault(end, store, memory, {}, {});
  EXPECT_EQ(end.report, "page fault: write at 0x6ff8 (rip 0x10000: mov qword ptr [rsp - 8], rax)");
  EXPECT_EQ(end.registers.substr(0, 22), "rax 0x0000000000001234");
  EXPECT_NE(end.registers.find("\nrip 0x0000000000010000  rflags 0x0000000000000000"), std::string::npos);

  // A planted breakpoint on sgdt: rip is past the int3, the instruction
  // shows with the program's own first byte.
  memory.put(kCode + 16, "\xcc\x01\x04\x24"sv);
  FaultReport planted{SIGTRAP, SI_KERNEL, 0, kCode + 17, at(kCode + 17), std::nullopt};
  End gp = End::gp_fault();
  report_fault(gp, planted, memory, {kCode + 16}, {0x0f});
  EXPECT_EQ(gp.report, "general-protection fault (rip 0x10010: sgdt [rsp])");

  // A fault in a displaced copy (movq $0xf, (%rax) run as mov %rcx, (%rax)
  // with the immediate in rcx): the program's instruction at its own place,
  // the access from the copy that ran.
  memory.put(kCode + 32, "\x48\x89\x08"sv);
  const std::vector<MovedInstruction> moved = {
      {0x201000, 7, {0x48, 0xC7, 0x00, 0x0F, 0x00, 0x00, 0x00, 0xC3}, kCode + 32}};
  FaultReport in_copy{SIGSEGV, SEGV_MAPERR, 0, kCode + 32, at(kCode + 32), std::nullopt};
  End copied = End::page_fault(0);
  report_fault(copied, in_copy, memory, {}, {}, moved);
  EXPECT_EQ(copied.report, "page fault: write at 0x0 (rip 0x201000: mov qword ptr [rax], 0xf; run displaced at 0x10020)");
  // Elsewhere in the copy (a jump into the runner's page): no instruction of
  // the program's.
  memory.put(kCode + 35, "\x0f\x0b"sv);
  FaultReport elsewhere{SIGILL, ILL_ILLOPN, 0, kCode + 35, at(kCode + 35), std::nullopt};
  End odd{End::Kind::cpu_fault, 0, "invalid-opcode"};
  report_fault(odd, elsewhere, memory, {}, {}, moved);
  EXPECT_EQ(odd.report, "invalid-opcode fault (rip 0x10023: ud2)");

  // Nothing readable at rip; and no report for an end that is no fault.
  FaultReport nowhere{SIGSEGV, SEGV_MAPERR, 0, 0, at(0), std::nullopt};
  End null = End::page_fault(0);
  report_fault(null, nowhere, memory, {}, {});
  EXPECT_EQ(null.report, "page fault: instruction fetch at 0x0 (rip 0x0: <unreadable>)");
  End killed{End::Kind::killed, 0, "host signal SIGTERM (15)"};
  report_fault(killed, FaultReport{SIGTERM, 0, 0, 0, at(kCode), std::nullopt}, memory, {}, {});
  EXPECT_EQ(killed.report, "");
}

}  // namespace
