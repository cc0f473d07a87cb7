/*
 * Turns a ring-3 CPU exception vector into three things: the program's End, a FaultReport carrying
 * the signal and si_code the host would raise, and a one-line text summary. Only a page fault
 * carries CR2 into the End and the report; every vector with no case of its own still gets a named
 * end and a SIGILL report.
 */
#include "qemu/cpu_faults.hpp"

#include <signal.h>

#include <string>

#include "model/text.hpp"

namespace sim::qemu {

End exception_end(std::uint32_t vector, std::uint64_t cr2) {
  switch (vector) {
    // Only a page fault passes CR2 on, as the faulting address.
    case kPageFault: return End::page_fault(cr2);
    // The stack-segment and alignment checks are protection faults as Linux
    // reports them (SIGBUS), as the other backends read them.
    case kGeneralProtection:
    case kStackFault:
    case kAlignment: return End::gp_fault();
    case kDivide:
    case kFloatingPoint:
    // Divide, x87 and SIMD errors all end as one "arithmetic" fault, with no distinction between
    // them.
    case kSimd: return End{End::Kind::cpu_fault, 0, "arithmetic"};
    case kDebug: return End{End::Kind::cpu_fault, 0, "debug"};
    case kBreakpoint: return End{End::Kind::cpu_fault, 0, "breakpoint"};
    case kInvalidOpcode: return End{End::Kind::cpu_fault, 0, "invalid-opcode"};
    case kNoDevice: return End{End::Kind::cpu_fault, 0, "device-not-available"};
    case kOverflow: return End{End::Kind::cpu_fault, 0, "overflow"};
    case kBound: return End{End::Kind::cpu_fault, 0, "bound-range"};
    case kMachineCheck: return End{End::Kind::cpu_fault, 0, "machine-check"};
    // Vectors with no case of their own are named by number, for example "vector 20".
    default: return End{End::Kind::cpu_fault, 0, "vector " + std::to_string(vector)};
  }
}

FaultReport exception_report(std::uint32_t vector, std::uint64_t error_code, std::uint64_t cr2,
                             const FaultRegisters& regs) {
  FaultReport report;
  report.rip = regs.rip;
  report.registers = regs;
  // Apart from the page-fault case, address and error_code keep whatever FaultReport's defaults
  // give them.
  switch (vector) {
    case kPageFault:
      report.signal = SIGSEGV;
      report.code = SEGV_MAPERR;
      report.address = cr2;
      report.error_code = error_code;
      break;
    case kGeneralProtection:
    case kStackFault:
    case kAlignment:
      report.signal = SIGSEGV;
      report.code = SI_KERNEL;
      break;
    case kBreakpoint:
      report.signal = SIGTRAP;
      report.code = SI_KERNEL;
      break;
    case kDebug:
      report.signal = SIGTRAP;
      report.code = TRAP_TRACE;
      break;
    case kDivide:
    case kFloatingPoint:
    case kSimd:
      report.signal = SIGFPE;
      // FPE_INTDIV is used for all three vectors, including floating-point and SIMD errors.
      report.code = FPE_INTDIV;
      break;
    // Invalid opcode, overflow, bound, device-not-available, machine check and any unknown vector
    // all report SIGILL with ILL_ILLOPN.
    default:
      report.signal = SIGILL;
      report.code = ILL_ILLOPN;
      break;
  }
  return report;
}

std::string exception_line(std::uint32_t vector, std::uint64_t error_code, std::uint64_t cr2) {
  std::string line = "vector " + std::to_string(vector) + "  error " + hex(error_code);
  // CR2 is appended only for vector 14, the page fault.
  if (vector == kPageFault) line += "  cr2 " + hex(cr2);
  return line;
}

}  // namespace sim::qemu
