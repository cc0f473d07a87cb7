/* A layout ordinary toolchains produce: one read-and-execute segment from
 * the start of the file, holding the ELF header, the program headers, the
 * read-only constants and the code (as hand-written scripts do, and ld's own
 * with -z noseparate-code). No byte of the headers or constants is code, but
 * all of them are mapped executable. Otherwise as user/image.ld. */
ENTRY(_start)

PHDRS
{
  text PT_LOAD FILEHDR PHDRS FLAGS(5);
}

SECTIONS
{
  . = 0x200000 + SIZEOF_HEADERS;
  .rodata : { *(.rodata .rodata.*) } :text
  .text : { *(.text._start) *(.text .text.*) } :text

  .writable : {
    *(.data .data.* .bss .bss.* COMMON .tbss .tbss.* .tdata .tdata.* .got .got.plt)
    KEEP(*(.init_array .init_array.* .fini_array .fini_array.* .preinit_array))
    KEEP(*(.ctors .ctors.* .dtors .dtors.*))
  } :NONE
  ASSERT(SIZEOF(.writable) == 0, "static variables are not allowed in a program image")

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.gcc_except_table) *(.dynamic) *(.interp) }
}
