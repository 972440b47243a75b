/* The release executable's layout, for its first start after an install or an
 * upgrade, when none of it is in the page cache yet.
 *
 * The kernel reads a mapped file around each page a run first touches: half
 * the read-ahead window before it and half after (8 MiB in all on a disk set
 * to read ahead that much), cut only at the end of the file. The linker's
 * own layout puts what every run touches at both ends (the dynamic symbols
 * and their relocations at the front; the writable data, whose last page the
 * kernel zeroes while it loads the program, at the back), so the first start
 * read the whole 14 MiB.
 *
 * Here everything a run touches lies in the last few megabytes, and the first
 * touch (that zeroed page) near the very end, so the first start reads half a
 * window: the read-only data, the dynamic linking tables, the start-up code,
 * the functions of start_sections.ld (the start and the hooks' steady runs,
 * written by bench/start_order.sh) and the writable data, in that order. At
 * the front stay what a run does not read: the unwinding tables, which only a
 * thrown exception reads (their first pages are also the ones whose touch
 * would read the next window ahead), and the other code.
 *
 * The sections named here are only moved; every one keeps its default
 * contents. */
SECTIONS {
  .text.unlikely : { *(.text.unlikely .text.*_unlikely .text.unlikely.*) }
  .rodata : { *(.rodata .rodata.* .gnu.linkonce.r.*) }
  .dynsym : { *(.dynsym) }
  .gnu.version : { *(.gnu.version) }
  .gnu.version_r : { *(.gnu.version_r) }
  .gnu.hash : { *(.gnu.hash) }
  .dynstr : { *(.dynstr) }
  .rela.dyn : { *(.rela.dyn) }
  .rela.plt : { *(.rela.plt) }
  .init : { KEEP(*(SORT_NONE(.init))) }
  .fini : { KEEP(*(SORT_NONE(.fini))) }
  .plt : { *(.plt) *(.iplt) }
  .text.startup : { *(.text.startup .text.startup.*) }
} INSERT AFTER .text;
