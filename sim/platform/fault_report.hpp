// A fault as people read it, the same for every backend: one line with
// what happened, where, and the faulting instruction disassembled
//   page fault: write at 0x6ffffffef000 (rip 0x401234: mov byte ptr [rax], 0x41)
//   general-protection fault (rip 0x401000: hlt)
// and a register dump for traces and result files. The runners only gather
// what they read (registers, the signal, the error code where the host
// gives it) and the program's memory; the decoding is done here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/memory.hpp"
#include "model/process.hpp"
#include "platform/faults.hpp"

namespace sim {

// What a page fault did, from the error code's bits or, without one, from
// the instruction.
enum class Access { read, write, fetch };

// Fills end.report and end.registers for a fault's end from fault_end
// (nothing for a host signal's end or without fault.registers). memory is
// the program's; breakpoints are the int3 the runner planted and replaced
// the program's bytes they took the place of, in the same order: the
// instruction shows as the program has it. A fault in the copy of a moved
// instruction shows that instruction at its own place, and where its copy
// ran (the registers are as the copy left them); one in its old bytes shows
// what the program has there.
void report_fault(End& end, const FaultReport& fault, Memory& memory, const std::vector<std::uint64_t>& breakpoints,
                  const std::vector<std::uint8_t>& replaced, const std::vector<MovedInstruction>& moved = {});

// The access kind of a page fault at `address`: from the error code when
// the host gave one, else by decoding the instruction at regs.rip.
Access page_fault_access(const FaultReport& fault, std::span<const std::uint8_t> code);

// "rax 0x0000000000000010  rbx ..." in five lines of up to four registers.
std::string register_dump(const FaultRegisters& regs);

}  // namespace sim
