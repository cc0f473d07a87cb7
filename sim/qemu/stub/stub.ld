/* The ring-0 stub: a flat image loaded at 1 MiB by the multiboot loader.
 * The boot sections run where they are loaded; the rest is linked at
 * KERNEL_BASE + its load address (see protocol.hpp). */
ENTRY(boot32)

KERNEL_BASE = 0xFFFFFFFF80000000;

SECTIONS
{
  . = 0x100000;
  .boot : {
    KEEP(*(.multiboot))
    *(.boot.text)
    *(.boot.data)
  }

  . = ALIGN(4096) + KERNEL_BASE;
  .text : AT(ADDR(.text) - KERNEL_BASE) { *(.text .text.*) }
  .rodata : AT(ADDR(.rodata) - KERNEL_BASE) { *(.rodata .rodata.*) }
  .data : AT(ADDR(.data) - KERNEL_BASE) { *(.data .data.*) }
  stub_load_end = . - KERNEL_BASE;
  .bss (NOLOAD) : AT(ADDR(.bss) - KERNEL_BASE) { *(.bss .bss.*) *(COMMON) }
  stub_bss_end = . - KERNEL_BASE;

  /* The hand-off page lies past the stub: the stub must end below it. */
  ASSERT(stub_bss_end <= 0x3FF000, "the stub overlaps the hand-off page")

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}
