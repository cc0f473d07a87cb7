// umip-data: `sgdt (%rcx); ret` (0f 01 01 c3) twice as constants in the
// executable segment: once on the page of the code, once on a page of
// constants alone. Neither is code, so neither refuses the image. The
// program prints the bytes it reads of both, then calls the one getpid
// picks (a test injects it: 1 the near one, 2 the far one). A processor
// with the prevention ends it there with a general-protection fault, and
// so must the runner: the near SGDT holds a planted breakpoint (which the
// program reads as cc), the far page is mapped without execute right (read
// exactly). Were the SGDT to run, the program prints "UMIP-DATA-RAN" and
// the table and exits 1.
#include "../ran.hpp"

using namespace basalt;

extern "C" const u8 umip_data_near[];
extern "C" const u8 umip_data_far[];
asm(".section .rodata.umip_data,\"a\"\n"
    ".globl umip_data_near\n"
    "umip_data_near:\n"
    "  .byte 0x0f, 0x01, 0x01, 0xc3\n"
    ".section .far_rodata,\"a\"\n"
    ".globl umip_data_far\n"
    "umip_data_far:\n"
    "  .byte 0x0f, 0x01, 0x01, 0xc3\n");

namespace {

void show(Bytes name, const u8* bytes) {
  write(name);
  for (u64 i = 0; i < 4; ++i) write_hex8(reinterpret_cast<const volatile u8*>(bytes)[i]);
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  show("UMIP-DATA near="_b, umip_data_near);
  show(" far="_b, umip_data_far);
  write("\n"_b);
  u8 table[10] = {};
  const u8* target = getpid() == 1 ? umip_data_near : umip_data_far;
  ran::call_with_table_in_rcx(reinterpret_cast<u64>(target), table);
  ran::report("UMIP-DATA-RAN"_b, table, sizeof table);
}
