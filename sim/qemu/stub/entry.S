// The ways into ring 0 and the one way out.
//
// Every vector has a 16-byte entry that pushes a zero where the CPU pushes
// no error code, then its number. From ring 3, the program's registers go
// straight into the hand-off page and user_trap takes over on a fresh
// kernel stack (it never returns: the next program is entered from the
// page). From ring 0 (the timer while the stub waits, or the stub's own
// fault) kernel_trap runs on the interrupted stack and the interrupted
// code resumes.
#include "qemu/protocol.hpp"

#define H(reg) (HANDOFF_VIRT + reg)

  .text
  .code64

  .altmacro
  .macro VECTOR n
  .align 16
  .if !((\n == 8) || ((\n >= 10) && (\n <= 14)) || (\n == 17) || (\n == 21) || (\n == 29) || (\n == 30))
  pushq $0
  .endif
  pushq $\n
  jmp interrupt_common
  .endm

  .align 16
  .global vector_entries
vector_entries:
  .set n, 0
  .rept 256
  VECTOR %n
  .set n, n + 1
  .endr

// Stack: vector, error code, rip, cs, rflags, rsp, ss.
interrupt_common:
  testb $3, 24(%rsp)
  jz kernel_interrupt
  movq %rax, H(OFFSET_RAX)
  movq %rbx, H(OFFSET_RBX)
  movq %rcx, H(OFFSET_RCX)
  movq %rdx, H(OFFSET_RDX)
  movq %rsi, H(OFFSET_RSI)
  movq %rdi, H(OFFSET_RDI)
  movq %rbp, H(OFFSET_RBP)
  movq %r8, H(OFFSET_R8)
  movq %r9, H(OFFSET_R9)
  movq %r10, H(OFFSET_R10)
  movq %r11, H(OFFSET_R11)
  movq %r12, H(OFFSET_R12)
  movq %r13, H(OFFSET_R13)
  movq %r14, H(OFFSET_R14)
  movq %r15, H(OFFSET_R15)
  movq 16(%rsp), %rax
  movq %rax, H(OFFSET_RIP)
  movq 32(%rsp), %rax
  movq %rax, H(OFFSET_RFLAGS)
  movq 40(%rsp), %rax
  movq %rax, H(OFFSET_RSP)
  movq (%rsp), %rdi
  movq 8(%rsp), %rsi
  movq %cr2, %rdx
  mov $kernel_stack_top, %rsp
  cld
  call user_trap
  ud2

kernel_interrupt:
  pushq %rax
  pushq %rcx
  pushq %rdx
  pushq %rsi
  pushq %rdi
  pushq %r8
  pushq %r9
  pushq %r10
  pushq %r11
  movq 72(%rsp), %rdi   // vector
  movq 80(%rsp), %rsi   // error code
  leaq 88(%rsp), %rdx   // the interrupt frame: rip first
  movq %cr2, %rcx
  cld
  call kernel_trap
  popq %r11
  popq %r10
  popq %r9
  popq %r8
  popq %rdi
  popq %rsi
  popq %rdx
  popq %rcx
  popq %rax
  addq $16, %rsp
  iretq

// syscall leaves the return address in rcx and the flags in r11, and the
// stack as the program had it; FMASK has cleared IF.
  .global syscall_entry
syscall_entry:
  movq %rsp, H(OFFSET_RSP)
  mov $kernel_stack_top, %rsp
  movq %rax, H(OFFSET_RAX)
  movq %rbx, H(OFFSET_RBX)
  movq %rcx, H(OFFSET_RCX)
  movq %rdx, H(OFFSET_RDX)
  movq %rsi, H(OFFSET_RSI)
  movq %rdi, H(OFFSET_RDI)
  movq %rbp, H(OFFSET_RBP)
  movq %r8, H(OFFSET_R8)
  movq %r9, H(OFFSET_R9)
  movq %r10, H(OFFSET_R10)
  movq %r11, H(OFFSET_R11)
  movq %r12, H(OFFSET_R12)
  movq %r13, H(OFFSET_R13)
  movq %r14, H(OFFSET_R14)
  movq %r15, H(OFFSET_R15)
  movq %rcx, H(OFFSET_RIP)
  movq %r11, H(OFFSET_RFLAGS)
  cld
  call user_call
  ud2

// Enters ring 3 with the registers of the hand-off page. iretq rather than
// sysret: it restores rcx and r11 too, and takes any rip and flags the
// stub let through.
  .global enter_user
enter_user:
  mov $kernel_stack_top, %rsp
  pushq $SEL_USER_DATA
  pushq H(OFFSET_RSP)
  pushq H(OFFSET_RFLAGS)
  pushq $SEL_USER_CODE
  pushq H(OFFSET_RIP)
  movq H(OFFSET_RAX), %rax
  movq H(OFFSET_RBX), %rbx
  movq H(OFFSET_RCX), %rcx
  movq H(OFFSET_RDX), %rdx
  movq H(OFFSET_RSI), %rsi
  movq H(OFFSET_RDI), %rdi
  movq H(OFFSET_RBP), %rbp
  movq H(OFFSET_R8), %r8
  movq H(OFFSET_R9), %r9
  movq H(OFFSET_R10), %r10
  movq H(OFFSET_R11), %r11
  movq H(OFFSET_R12), %r12
  movq H(OFFSET_R13), %r13
  movq H(OFFSET_R14), %r14
  movq H(OFFSET_R15), %r15
  iretq

  .bss
  .align 4096
  .space 16384
  .global kernel_stack_top
kernel_stack_top:
  .space 4096
  .global fault_stack_top
fault_stack_top:
