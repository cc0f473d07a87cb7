/* Layout of umip-overlap: the programs' layout, plus two executable
 * segments over the same page (the second starts one byte into the first,
 * so the two linear decodes disagree) and a read-only page placed so that
 * the displaced instructions' page lies 0x010f8000 bytes past them. */
ENTRY(_start)

PHDRS
{
  headers PT_LOAD FILEHDR PHDRS FLAGS(4);
  text    PT_LOAD FLAGS(5);
  first   PT_LOAD FLAGS(5);
  second  PT_LOAD FLAGS(5);
  far     PT_LOAD FLAGS(4);
}

SECTIONS
{
  . = 0x200000 + SIZEOF_HEADERS;
  .rodata : { BYTE(0) *(.rodata .rodata.*) } :headers
  . = . + 0x1000;
  .text : { *(.text._start) *(.text .text.*) } :text

  . = 0x400000;
  .overlap_head : { KEEP(*(.overlap_head)) } :first
  .overlap_tail : { KEEP(*(.overlap_tail)) } :first :second

  /* Ends so that the runner's pages start at 0x400000 + 0x010f8000. */
  . = 0x400000 + 0x010f6000;
  .far : { BYTE(0) } :far

  .writable : {
    *(.data .data.* .bss .bss.* COMMON .tbss .tbss.* .tdata .tdata.* .got .got.plt)
    KEEP(*(.init_array .init_array.* .fini_array .fini_array.* .preinit_array))
    KEEP(*(.ctors .ctors.* .dtors .dtors.*))
  } :NONE
  ASSERT(SIZEOF(.writable) == 0, "static variables are not allowed in a program image")

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.gcc_except_table) *(.dynamic) *(.interp) }
}
