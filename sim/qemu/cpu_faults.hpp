// A CPU exception in ring 3, as the stub reports it (vector, error code,
// CR2), read as a velmora end and as the report fault_report.hpp builds
// for every backend.
#pragma once

#include <cstdint>
#include <string>

#include "model/process.hpp"
#include "platform/faults.hpp"
#include "qemu/protocol.hpp"

namespace sim::qemu {

// The end the exception gives the program.
End exception_end(std::uint32_t vector, std::uint64_t cr2);

// What fault_report needs: the registers, the page fault's error code and
// address, and the host signal that stands for the vector there (the one
// Linux raises for it; a breakpoint leaves rip past its int3 either way).
FaultReport exception_report(std::uint32_t vector, std::uint64_t error_code, std::uint64_t cr2,
                             const FaultRegisters& regs);

// The exception as the CPU raised it, a line for the register dump:
// "vector 14  error 0x6  cr2 0x6ffffffef000" (CR2 for a page fault only).
std::string exception_line(std::uint32_t vector, std::uint64_t error_code, std::uint64_t cr2);

}  // namespace sim::qemu
