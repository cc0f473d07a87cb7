/* Layout of umip-trap-seam: the programs' layout, plus an executable
 * page that ends where the trap backend's handler code begins. */
ENTRY(_start)

PHDRS
{
  headers PT_LOAD FILEHDR PHDRS FLAGS(4);
  text    PT_LOAD FLAGS(5);
  edge    PT_LOAD FLAGS(5);
}

SECTIONS
{
  . = 0x200000 + SIZEOF_HEADERS;
  .rodata : { BYTE(0) *(.rodata .rodata.*) } :headers
  . = . + 0x1000;
  .text : { *(.text._start) *(.text .text.*) } :text

  . = 0x5ffffffff000;
  .trap_seam : { KEEP(*(.trap_seam)) } :edge

  .writable : {
    *(.data .data.* .bss .bss.* COMMON .tbss .tbss.* .tdata .tdata.* .got .got.plt)
    KEEP(*(.init_array .init_array.* .fini_array .fini_array.* .preinit_array))
    KEEP(*(.ctors .ctors.* .dtors .dtors.*))
  } :NONE
  ASSERT(SIZEOF(.writable) == 0, "static variables are not allowed in a program image")

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.gcc_except_table) *(.dynamic) *(.interp) }
}
