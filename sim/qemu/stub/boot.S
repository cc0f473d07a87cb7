// From the multiboot loader to the stub's C++ in long mode.
//
// The loader enters boot32 in 32-bit protected mode with paging off, at
// physical addresses. The boot tables map the first 1 GiB (all guest RAM)
// twice, at 0 (for the jump) and at KERNEL_BASE (where the stub is linked,
// and where it reaches any physical page), plus the local and I/O APICs. Each
// program's own table later holds only the KERNEL_BASE half of them (the
// top-level entry 511, which the stub publishes), kernel-only.
#include "qemu/protocol.hpp"

#define MULTIBOOT_MAGIC 0x1BADB002
// Bit 16: the header's address fields say where to load the flat image,
// so the loader needs no ELF (it takes no 64-bit one).
#define MULTIBOOT_FLAGS 0x00010000

#define EFER 0xC0000080
#define EFER_SCE (1 << 0)
#define EFER_LME (1 << 8)
#define EFER_NXE (1 << 11)
#define CR0_PE (1 << 0)
#define CR0_MP (1 << 1)
#define CR0_EM (1 << 2)
#define CR0_TS (1 << 3)
#define CR0_NE (1 << 5)
#define CR0_WP (1 << 16)
#define CR0_PG (1 << 31)
#define CR4_PAE (1 << 5)
#define CR4_OSFXSR (1 << 9)
#define CR4_OSXMMEXCPT (1 << 10)

#define PTE_P 0x1
#define PTE_W 0x2
#define PTE_PWT 0x8
#define PTE_PCD 0x10
#define PTE_PS 0x80

  .section .multiboot, "a"
  .align 4
multiboot_header:
  .long MULTIBOOT_MAGIC
  .long MULTIBOOT_FLAGS
  .long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)
  .long multiboot_header  // header_addr
  .long STUB_LOAD_PHYS    // load_addr
  .long stub_load_end     // load_end_addr
  .long stub_bss_end      // bss_end_addr: the loader zeroes up to here
  .long boot32            // entry_addr

  .section .boot.text, "ax"
  .code32
  .global boot32
boot32:
  cli
  mov $boot_stack_top, %esp
  lgdt boot_gdt_pointer
  mov %cr4, %eax
  // x87 and SSE for the programs, their state saved by FXSAVE; no XSAVE,
  // so no wider vector state exists to be kept.
  or $(CR4_PAE | CR4_OSFXSR | CR4_OSXMMEXCPT), %eax
  mov %eax, %cr4
  mov $boot_pml4, %eax
  mov %eax, %cr3
  mov $EFER, %ecx
  rdmsr
  or $(EFER_SCE | EFER_LME | EFER_NXE), %eax
  wrmsr
  mov %cr0, %eax
  and $~(CR0_EM | CR0_TS), %eax
  or $(CR0_PE | CR0_MP | CR0_NE | CR0_WP | CR0_PG), %eax
  mov %eax, %cr0
  ljmp $SEL_KERNEL_CODE, $boot64

  .code64
boot64:
  mov $SEL_KERNEL_DATA, %ax
  mov %ax, %ds
  mov %ax, %es
  mov %ax, %ss
  xor %eax, %eax
  mov %ax, %fs
  mov %ax, %gs
  movabs $kernel_stack_top, %rsp
  movabs $stub_main, %rax
  call *%rax
1:
  cli
  hlt
  jmp 1b

  .section .boot.data, "aw"
  .align 16
boot_gdt:
  .quad 0
  .quad 0x00AF9A000000FFFF  // kernel code, 64-bit
  .quad 0x00CF92000000FFFF  // kernel data
boot_gdt_end:
boot_gdt_pointer:
  .word boot_gdt_end - boot_gdt - 1
  .long boot_gdt

  .align 4096
  .global boot_pml4
boot_pml4:
  .quad boot_pdpt_low + (PTE_P | PTE_W)
  .fill 510, 8, 0
  .quad boot_pdpt_high + (PTE_P | PTE_W)
boot_pdpt_low:
  .quad boot_pd + (PTE_P | PTE_W)
  .fill 511, 8, 0
boot_pdpt_high:
  .fill 510, 8, 0
  .quad boot_pd + (PTE_P | PTE_W)       // KERNEL_BASE: the first 4 MiB
  .quad boot_pd_apic + (PTE_P | PTE_W)  // the top 1 GiB: the local APIC
boot_pd:
  .set page, 0
  .rept 512
  .quad (page << 21) + (PTE_P | PTE_W | PTE_PS)
  .set page, page + 1
  .endr
boot_pd_apic:
  .fill (IOAPIC_PHYS - 0xC0000000) >> 21, 8, 0
  .quad IOAPIC_PHYS + (PTE_P | PTE_W | PTE_PWT | PTE_PCD | PTE_PS)
  .quad APIC_PHYS + (PTE_P | PTE_W | PTE_PWT | PTE_PCD | PTE_PS)
  .fill 511 - ((APIC_PHYS - 0xC0000000) >> 21), 8, 0

  .align 16
  .space 1024
boot_stack_top:
