// The handler code, position-independent x86-64 kept in the runner's
// read-only data and copied into each program at kCodeAt. It reaches the
// hand-off page by its fixed distance (one page on) and nothing else.
//
// Its only system calls, and so the only ones the seccomp filter lets
// through from this page: write to the doorbell, futex wait and wake on the
// hand-off page, rt_sigreturn. Its arming code makes others, once, before
// the filter is in place.
#include "trap/handler.hpp"

#include <linux/seccomp.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>

#include <csignal>

// Offsets into the kernel's ucontext and siginfo used below.
static_assert(offsetof(ucontext_t, uc_mcontext.gregs) == 0x28);
static_assert(REG_RDI == 8 && REG_RSI == 9 && REG_RDX == 12 && REG_RAX == 13 && REG_RIP == 16 && REG_ERR == 19);
static_assert(offsetof(siginfo_t, si_code) == 8 && offsetof(siginfo_t, si_addr) == 0x10 &&
              offsetof(siginfo_t, si_call_addr) == 0x10);

// The numbers the arming code has written in.
static_assert(SYS_memfd_create == 319 && SYS_ftruncate == 77 && SYS_mmap == 9 && SYS_eventfd2 == 290 &&
              SYS_dup3 == 292 && SYS_close_range == 436 && SYS_seccomp == 317);
static_assert((MFD_CLOEXEC | MFD_ALLOW_SEALING) == 3 && (PROT_READ | PROT_WRITE) == 3 &&
              (MAP_SHARED | MAP_FIXED) == 0x11 && (EFD_CLOEXEC | EFD_NONBLOCK) == 0x80800 &&
              SECCOMP_SET_MODE_FILTER == 1);

// Spinning before the futex wait, in time-stamp counter ticks: the
// handler's own budget, kept in the hand-off page. An answer that came while
// spinning doubles it (up to about 30 µs at 2 GHz), a spin that ran out
// halves it (down to about 8 µs): where the runner answers from another CPU
// the handler catches the answer without sleeping, and a call the runner
// takes long over (a store write, say) soon sends the handler to sleep.
// The least is above a plain call's round trip on a virtual machine (some
// microseconds), or a budget once low would stay low, every answer a
// wake-up. The handler spins at all only while the runner says spinning
// pays (may_spin): when the machine has no CPU to spare, the wait goes to
// the kernel at once.
#define VELMORA_TRAP_SPIN_MIN "16384"
#define VELMORA_TRAP_SPIN_MAX "65536"
// A bound on the rounds too (a pause takes from about 10 to 140 cycles), so
// that a time-stamp counter that differs between CPUs cannot keep a handler
// that moved spinning.
#define VELMORA_TRAP_SPIN_ROUNDS "4096"

asm(R"(
  .pushsection .rodata.velmora_trap, "a", @progbits
  .balign 64
  .globl velmora_trap_code
velmora_trap_code:
.Lbase:

# SIGSYS: rdi = signal, rsi = siginfo, rdx = ucontext; on the handler stack.
  .globl velmora_trap_sigsys
velmora_trap_sigsys:
  cmpl $1, 8(%rsi)                    # si_code: SYS_SECCOMP, the filter's trap
  jne velmora_trap_fault              # any other was sent from outside: no call
  lea .Lbase(%rip), %r8               # the hand-off page, one page on (a
  lea 4096(%r8), %r8                  # displacement of 0xff3 would hide an SLDT)
  mov %rdx, %r9
  mov %rdx, 96(%r8)                   # the ucontext
  mov 0x90(%r9), %rax                 # saved rax: the call number
  mov %rax, 16(%r8)
  mov 0x68(%r9), %rax                 # saved rdi, rsi, rdx: the arguments
  mov %rax, 24(%r8)
  mov 0x70(%r9), %rax
  mov %rax, 32(%r8)
  mov 0x88(%r9), %rax
  mov %rax, 40(%r8)
  mov 0x10(%rsi), %rax                # si_call_addr
  mov %rax, 48(%r8)
  movl $0, 12(%r8)                    # kind: call
  call .Lhand_off
  mov 80(%r8), %rax                   # the result into the saved rax
  mov %rax, 0x90(%r9)
  ret                                 # to the restorer: rt_sigreturn

# A fault: reported the same way; answered kTaken (1) it returns to the
# frame, which the runner may have changed; any other answer asks again
# (the runner ends the program instead).
  .globl velmora_trap_fault
velmora_trap_fault:
  lea .Lbase(%rip), %r8
  lea 4096(%r8), %r8
  mov %rdx, %r9
  mov %rdx, 96(%r8)                   # the ucontext: registers, error code
  movslq %edi, %rax                   # the signal
  mov %rax, 56(%r8)
  movslq 8(%rsi), %rax                # si_code
  mov %rax, 64(%r8)
  mov 0x10(%rsi), %rax                # si_addr
  mov %rax, 48(%r8)
  mov 0xa8(%r9), %rax                 # saved rip
  mov %rax, 72(%r8)
  movl $1, 12(%r8)                    # kind: fault
1:
  call .Lhand_off
  cmpq $1, 80(%r8)                    # the result: kTaken?
  jne 1b
  ret                                 # to the restorer: rt_sigreturn

# The timer's interrupt: reported with its frame, returned from once
# answered (the runner may have changed the frame meanwhile).
  .globl velmora_trap_interrupt
velmora_trap_interrupt:
  lea .Lbase(%rip), %r8
  lea 4096(%r8), %r8
  mov %rdx, 96(%r8)                   # the ucontext
  movl $2, 12(%r8)                    # kind: interrupt
  call .Lhand_off
  ret                                 # to the restorer: rt_sigreturn

# Publishes the request and returns once the state reads "answer".
# Uses rax, rcx, rdx, rsi, rdi, r10, r11; r8 is the hand-off page.
.Lhand_off:
  mov $1, %eax
  xchg %eax, 0(%r8)                   # state = request, a full barrier
  cmpl $0, 4(%r8)                     # the runner sleeps?
  je 1f
  mov $1, %eax                        # write(doorbell, &one, 8)
  mov $3, %edi
  lea .Lone(%rip), %rsi
  mov $8, %edx
  syscall
1:
  mov 88(%r8), %r11                   # the spin budget, within its bounds
  cmpl $0, 104(%r8)                   # spinning does not pay now: sleep at once
  je 7f
  mov $)" VELMORA_TRAP_SPIN_MIN R"(, %eax    # (the program can write any value there)
  cmp %rax, %r11
  cmovb %rax, %r11
  mov $)" VELMORA_TRAP_SPIN_MAX R"(, %eax
  cmp %rax, %r11
  cmova %rax, %r11
  rdtsc
  shl $32, %rdx
  or %rdx, %rax
  lea (%rax,%r11), %r10               # spin until this tick
  mov $)" VELMORA_TRAP_SPIN_ROUNDS R"(, %ecx                    # or this many rounds, should the counter jump
2:
  cmpl $2, 0(%r8)
  je 5f
  pause
  dec %ecx
  jz 6f
  rdtsc
  shl $32, %rdx
  or %rdx, %rax
  cmp %r10, %rax
  jb 2b
6:
  shr $1, %r11                        # ran out: half the budget next time
  mov %r11, 88(%r8)
7:
  movl $1, 8(%r8)                     # the program sleeps
  mfence
3:
  cmpl $2, 0(%r8)
  je 4f
  mov $202, %eax                      # futex(&state, FUTEX_WAIT, request, no timeout)
  lea 0(%r8), %rdi
  xor %esi, %esi
  mov $1, %edx
  xor %r10d, %r10d
  syscall
  jmp 3b
4:
  movl $0, 8(%r8)
  ret
5:
  add %r11, %r11                      # answered while spinning: double it
  mov $)" VELMORA_TRAP_SPIN_MAX R"(, %eax
  cmp %rax, %r11
  cmova %rax, %r11
  mov %r11, 88(%r8)
  ret

  .globl velmora_trap_restorer
velmora_trap_restorer:
  mov $14, %eax                       # rt_sigreturn, 15 (b8 0f 00 00 00 would hide an SLDT)
  inc %eax
  syscall
  ud2

# Arming a copy (install.cpp), run once under the runner before the
# program's first instruction, in two legs that each end at an int3: r12
# holds the address of the hand-off page's name and r13 that of the
# filter's header, both written by the runner; r15 counts the calls made,
# so that a refusal (at .Larm_refused, rax the error) says which. With the
# filter in place every call made here traps, so a program that jumps in
# only makes calls of its own.
  .globl velmora_trap_arm
velmora_trap_arm:
  mov $1, %r15d
  mov %r12, %rdi                      # memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING)
  mov $3, %esi
  mov $319, %eax
  syscall
  test %rax, %rax
  js .Larm_refused
  mov %rax, %r14                      # the page's descriptor, taken by the runner
  inc %r15d
  mov %r14, %rdi                      # ftruncate(page, 4096)
  mov $4096, %esi
  mov $77, %eax
  syscall
  test %rax, %rax
  js .Larm_refused
  inc %r15d
  lea .Lbase(%rip), %rdi              # mmap(one page on, 4096, read | write, shared | fixed, page, 0)
  lea 4096(%rdi), %rdi
  mov $4096, %esi
  mov $3, %edx
  mov $0x11, %r10d
  mov %r14, %r8
  xor %r9d, %r9d
  mov $9, %eax
  syscall
  test %rax, %rax
  js .Larm_refused
  inc %r15d
  xor %edi, %edi                      # eventfd2(0, EFD_CLOEXEC | EFD_NONBLOCK)
  mov $0x80800, %esi
  mov $290, %eax
  syscall
  test %rax, %rax
  js .Larm_refused
  inc %r15d
  mov %rax, %rdi                      # dup3(doorbell, 3, 0): the doorbell's place
  mov $3, %esi
  xor %edx, %edx
  mov $292, %eax
  syscall
  test %rax, %rax
  js .Larm_refused
  int3                                # the runner takes the page and the doorbell
  .globl velmora_trap_arm_taken
velmora_trap_arm_taken:
  inc %r15d
  xor %edi, %edi                      # close_range(0, 2, 0): the set-up's descriptors
  mov $2, %esi
  xor %edx, %edx
  mov $436, %eax
  syscall
  test %rax, %rax
  js .Larm_refused
  inc %r15d
  mov $1, %edi                        # seccomp(SECCOMP_SET_MODE_FILTER, 0, header): last
  xor %esi, %esi
  mov %r13, %rdx
  mov $317, %eax
  syscall
  test %rax, %rax
  js .Larm_refused
  int3
  .globl velmora_trap_armed
velmora_trap_armed:
.Larm_refused:
  int3
  .globl velmora_trap_arm_refused
velmora_trap_arm_refused:

  .balign 8
.Lone:
  .quad 1
  .globl velmora_trap_code_end
velmora_trap_code_end:
  .popsection
)");

extern "C" const std::uint8_t velmora_trap_code[], velmora_trap_code_end[], velmora_trap_sigsys[],
    velmora_trap_fault[], velmora_trap_interrupt[], velmora_trap_restorer[], velmora_trap_arm[],
    velmora_trap_arm_taken[], velmora_trap_armed[], velmora_trap_arm_refused[];

namespace sim::trap {

std::span<const std::uint8_t> handler_code() {
  return {velmora_trap_code, static_cast<std::size_t>(velmora_trap_code_end - velmora_trap_code)};
}
std::uint64_t sigsys_entry() { return std::uint64_t(velmora_trap_sigsys - velmora_trap_code); }
std::uint64_t fault_entry() { return std::uint64_t(velmora_trap_fault - velmora_trap_code); }
std::uint64_t interrupt_entry() { return std::uint64_t(velmora_trap_interrupt - velmora_trap_code); }
std::uint64_t restorer_entry() { return std::uint64_t(velmora_trap_restorer - velmora_trap_code); }
ArmPoints arm_points() {
  auto at = [](const std::uint8_t* label) { return std::uint64_t(label - velmora_trap_code); };
  return {at(velmora_trap_arm), at(velmora_trap_arm_taken), at(velmora_trap_armed), at(velmora_trap_arm_refused)};
}

}  // namespace sim::trap
