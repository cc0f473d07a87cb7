/* Layout of seg-stack: the programs' layout, and a writable segment where the stack goes. */
ENTRY(_start)

PHDRS
{
  headers PT_LOAD FILEHDR PHDRS FLAGS(4);
  text    PT_LOAD FLAGS(5);
  extra   PT_LOAD FLAGS(6);
}

SECTIONS
{
  . = 0x200000 + SIZEOF_HEADERS;
  /* One byte so this section, and with it the segment's address, exists
   * even in a program without constants: ld places an empty headers
   * segment at address 0, which would map page 0. */
  .rodata : { BYTE(0) *(.rodata .rodata.*) } :headers

  /* Next page of the address space, same offset within the page. */
  . = . + 0x1000;
  /* _start first, so the entry is the first byte of code. */
  .text : { *(.text._start) *(.text .text.*) } :text

  .extra 0x6ffffffff000 (NOLOAD) : { . = . + 0x1000; } :extra

  /* Anything that would need a writable page. A static variable in use is
   * referenced and survives section garbage collection; constructor tables
   * are referenced by nothing, hence KEEP, so they cannot slip past. */
  .writable : {
    *(.data .data.* .bss .bss.* COMMON .tbss .tbss.* .tdata .tdata.* .got .got.plt)
    KEEP(*(.init_array .init_array.* .fini_array .fini_array.* .preinit_array))
    KEEP(*(.ctors .ctors.* .dtors .dtors.*))
  } :NONE
  ASSERT(SIZEOF(.writable) == 0, "static variables are not allowed in a program image")

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.gcc_except_table) *(.dynamic) *(.interp) }
}
