/* Layout of every velmora program image.
 *
 * Two loadable segments and nothing writable:
 *   headers  0x200000  R    ELF and program headers, then read-only constants
 *   text     follows   R+X  code
 * The code is not page-aligned in the file, only congruent to its address
 * modulo 4096, so a small program fits in one file page. Static variables
 * (.data, .bss) are a build error: programs keep all state on the stack. */
ENTRY(_start)

PHDRS
{
  headers PT_LOAD FILEHDR PHDRS FLAGS(4);
  text    PT_LOAD FLAGS(5);
}

SECTIONS
{
  . = 0x200000 + SIZEOF_HEADERS;
  .rodata : { *(.rodata .rodata.*) } :headers

  /* Next page of the address space, same offset within the page. */
  . = . + 0x1000;
  .text : { *(.text.start) *(.text .text.*) } :text

  .writable : { *(.data .data.* .bss .bss.* COMMON .tbss .tdata .got .got.plt) } :NONE
  ASSERT(SIZEOF(.writable) == 0, "static variables are not allowed in a program image")

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.gcc_except_table) *(.dynamic) *(.interp) }
}
