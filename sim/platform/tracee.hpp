// One traced program on the host: starting it, its registers, its memory,
// ending it. Every ptrace failure here is a runner failure (RunnerError):
// it means the runner lost track of a process, never that a program
// misbehaved.
#pragma once

#include <sys/types.h>
#include <sys/user.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include <span>

#include "model/memory.hpp"
#include "platform/errors.hpp"

namespace sim {

// Forks and executes the image at path with no arguments beyond its name
// and an empty environment, traced, in its own process group (so terminal
// signals reach the runner only). Returns the host pid stopped right after
// exec. Throws ImageError when the image cannot be executed, RunnerError when
// the host cannot fork. The open file descriptors in `keep` go along, as
// descriptors 3, 4, ... in that order. With address_space_bytes, the
// process's address space is limited to that (the exec's own mappings
// included).
pid_t start_traced(const std::string& path, std::span<const int> keep = {},
                   std::uint64_t address_space_bytes = 0);

user_regs_struct get_regs(pid_t pid);
void set_regs(pid_t pid, const user_regs_struct& regs);
void set_result(pid_t pid, std::uint64_t rax);
// Resumes the process until its next system call, which it does not carry
// out (PTRACE_SYSEMU).
void resume_sysemu(pid_t pid);
std::uint64_t peek_word(pid_t pid, std::uint64_t address);
void poke_word(pid_t pid, std::uint64_t address, std::uint64_t word);

// Kills the process and collects it; it is gone afterwards.
void kill_and_reap(pid_t pid);

// "rip=0x... rsp=0x... rax=0x... orig_rax=0x..." for loud failures.
std::string dump_regs(pid_t pid);

// Program memory through process_vm_readv / process_vm_writev: they honour
// the program's own page protections and fail on unmapped bytes instead of
// faulting the runner.
class TraceeMemory : public Memory {
 public:
  explicit TraceeMemory(pid_t pid) : pid_(pid) {}
  bool read(std::uint64_t address, std::span<std::uint8_t> out) override;
  bool write(std::uint64_t address, std::span<const std::uint8_t> bytes) override;

 private:
  pid_t pid_;
};

}  // namespace sim
