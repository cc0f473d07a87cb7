// umip-forms: memory operands whose 32-bit displacement 0xf00 hides SLDT
// (00 0f 00 00 reads 0f 00 00) in the instruction forms the runner
// re-encodes through a borrowed register: byte registers ah and sil,
// SIB with and without a base, imul with an immediate, shifts, cmov,
// setcc, inc, neg, xchg, lea, movzx. Each result, the flags after each and
// every register the forms leave alone go into a table; the program prints
// the table's words. Run with prevention on and off, the lines must be the
// same (the robustness table holds the line the processor computes).
#include "lib.hpp"

using namespace basalt;

asm(".section .text.umip_forms,\"ax\"\n"
    ".globl umip_forms\n"
    "umip_forms:\n"  // rdi: u64 out[16]; rbx saved
    "  push %rbx\n"
    "  lea -0xf00(%rdi), %rbx\n"      // 0xf00(%rbx) is out[0]
    "  mov $0x1122334455667788, %rax\n"
    "  mov %rax, 0(%rdi)\n"
    "  mov $0x5a00, %eax\n"
    "  .byte 0x88, 0xa3, 0x00, 0x0f, 0x00, 0x00\n"       // mov %ah, 0xf00(%rbx)
    "  mov %rax, 8(%rdi)\n"
    "  xor %ecx, %ecx\n"
    "  mov $1, %ecx\n"
    "  .byte 0x0f, 0xb6, 0x94, 0x0b, 0x00, 0x0f, 0x00, 0x00\n"  // movzbl 0xf00(%rbx,%rcx), %edx
    "  mov %rdx, 16(%rdi)\n"
    "  mov %rcx, 24(%rdi)\n"
    "  .byte 0x6b, 0x83, 0x00, 0x0f, 0x00, 0x00, 0x10\n"  // imul $0x10, 0xf00(%rbx), %eax
    "  pushf\n" "  pop %rdx\n" "  and $0x8d5, %edx\n"
    "  mov %rax, 32(%rdi)\n"
    "  mov %rdx, 40(%rdi)\n"
    "  .byte 0xc1, 0xa3, 0x00, 0x0f, 0x00, 0x00, 0x03\n"  // shll $3, 0xf00(%rbx)
    "  pushf\n" "  pop %rdx\n" "  and $0x8d5, %edx\n"
    "  mov %rdx, 48(%rdi)\n"
    "  cmp %eax, %eax\n"
    "  .byte 0x0f, 0x44, 0x83, 0x00, 0x0f, 0x00, 0x00\n"  // cmovz 0xf00(%rbx), %eax
    "  mov %rax, 56(%rdi)\n"
    "  .byte 0x0f, 0x94, 0x83, 0x01, 0x0f, 0x00, 0x00\n"  // setz 0xf01(%rbx)
    "  .byte 0xff, 0x83, 0x00, 0x0f, 0x00, 0x00\n"        // incl 0xf00(%rbx)
    "  pushf\n" "  pop %rdx\n" "  and $0x8d5, %edx\n"
    "  mov %rdx, 64(%rdi)\n"
    "  .byte 0xf7, 0x9b, 0x00, 0x0f, 0x00, 0x00\n"        // negl 0xf00(%rbx)
    "  pushf\n" "  pop %rdx\n" "  and $0x8d5, %edx\n"
    "  mov %rdx, 72(%rdi)\n"
    "  mov $0xabcdef, %eax\n"
    "  .byte 0x87, 0x83, 0x00, 0x0f, 0x00, 0x00\n"        // xchg %eax, 0xf00(%rbx)
    "  mov %rax, 80(%rdi)\n"
    "  mov $2, %ecx\n"
    "  .byte 0x48, 0x8d, 0x84, 0xcb, 0x00, 0x0f, 0x00, 0x00\n"  // lea 0xf00(%rbx,%rcx,8), %rax
    "  sub %rdi, %rax\n"
    "  mov %rax, 88(%rdi)\n"
    "  mov $0x66, %eax\n"
    "  mov $0x1234, %esi\n"
    "  .byte 0x40, 0x88, 0xb3, 0x08, 0x0f, 0x00, 0x00\n"  // mov %sil, 0xf08(%rbx)
    "  lea -0xf00(%rdi), %rcx\n"
    "  mov $0x99, %edx\n"
    "  .byte 0x8b, 0x04, 0x0d, 0x00, 0x0f, 0x00, 0x00\n"  // mov 0xf00(,%rcx,1), %eax: no base
    "  mov %rax, 96(%rdi)\n"
    "  mov %rdx, 104(%rdi)\n"
    "  mov %rsi, 112(%rdi)\n"
    "  mov %rbx, %rax\n" "  sub %rdi, %rax\n"
    "  mov %rax, 120(%rdi)\n"
    "  pop %rbx\n"
    "  ret\n");
extern "C" void umip_forms(u64* out);

extern "C" [[noreturn]] void _start() {
  u64 out[16] = {};
  umip_forms(out);
  write("UMIP-FORMS"_b);
  for (u64 i = 0; i < 16; ++i) {
    write(" "_b);
    for (int b = 7; b >= 0; --b) write_hex8(u8(out[i] >> (8 * b)));
  }
  write("\n"_b);
  exit(0);
}
