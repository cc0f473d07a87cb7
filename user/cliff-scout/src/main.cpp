// cliff-scout: checks that the stack ends in an unmapped guard page. It
// stores one byte at the start of its own stack page and of each page below,
// reporting each page after its store. A sound kernel ends it by the fault
// within 19 pages, so the output is "CLIFF-START page_base=<page number>\n"
// and "CLIFF-WROTE page=<i>\n" for every page that could be written; 19
// writable pages print "CLIFF-LEAK no_fault_after=19\n" and exit 1.
#include "lib.hpp"

using namespace basalt;

namespace {

constexpr u64 PAGE_SIZE = 4096;
constexpr u64 PAGE_LIMIT = 19;  // the anchor's page and the 18 below it
constexpr u8 MARK = 0xAA;

}  // namespace

extern "C" [[noreturn]] void _start() {
  // Only the anchor's address matters: it lies in the page that holds this
  // frame.
  u64 anchor = 0;
  const u64 page_base = reinterpret_cast<u64>(&anchor) & ~(PAGE_SIZE - 1);

  write("CLIFF-START page_base="_b);
  write_u64(page_base >> 12);
  write("\n"_b);

  for (u64 page = 0; page < PAGE_LIMIT; page = checked_add(page, 1)) {
    const u64 target = checked_sub(page_base, checked_mul(page, PAGE_SIZE));
    // One volatile byte store: performed although nothing reads it back.
    *reinterpret_cast<volatile u8*>(target) = MARK;
    // Written only after the store completed, so the last line names the
    // last writable page.
    write("CLIFF-WROTE page="_b);
    write_u64(page);
    write("\n"_b);
  }

  write("CLIFF-LEAK no_fault_after="_b);
  write_u64(PAGE_LIMIT);
  write("\n"_b);
  exit(1);
}
