/* Layout of umip-patch-fill: the programs' layout, plus an executable
 * segment that ends in the middle of its page, and a read-only page placed
 * so that the displaced instructions' page starts 0xf8800 bytes past that
 * end. */
ENTRY(_start)

PHDRS
{
  headers PT_LOAD FILEHDR PHDRS FLAGS(4);
  text    PT_LOAD FLAGS(5);
  half    PT_LOAD FLAGS(5);
  far     PT_LOAD FLAGS(4);
}

SECTIONS
{
  . = 0x200000 + SIZEOF_HEADERS;
  .rodata : { BYTE(0) *(.rodata .rodata.*) } :headers
  . = . + 0x1000;
  .text : { *(.text._start) *(.text .text.*) } :text

  . = 0x400000;
  .patch_fill : { KEEP(*(.patch_fill)) } :half

  /* Ends so that the runner's pages start at 0x400800 + 0xf8800. */
  . = 0x4f7000;
  .far : { BYTE(0) } :far

  .writable : {
    *(.data .data.* .bss .bss.* COMMON .tbss .tbss.* .tdata .tdata.* .got .got.plt)
    KEEP(*(.init_array .init_array.* .fini_array .fini_array.* .preinit_array))
    KEEP(*(.ctors .ctors.* .dtors .dtors.*))
  } :NONE
  ASSERT(SIZEOF(.writable) == 0, "static variables are not allowed in a program image")

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.gcc_except_table) *(.dynamic) *(.interp) }
}
