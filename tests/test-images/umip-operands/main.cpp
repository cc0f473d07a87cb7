// umip-operands: moves, arithmetic and tests whose immediates or
// displacements hide SLDT, STR, SGDT and SMSW. The runner must displace
// each (the immediate read from a constant or put in a register it borrows
// and gives back; the address taken through such a register; a load
// relative to rip copied with its displacement moved): every
// result, flag and register comes out as written, and none of the opcodes
// is left in the function's bytes. Prints "UMIP-OPERANDS-OK" and exits 0;
// with the opcodes still there, "UMIP-OPERANDS-HIDDEN" and exits 1; with a
// wrong result, "UMIP-OPERANDS-WRONG <index>" and exits 2.
#include "lib.hpp"

using namespace basalt;

// Forms the assembler would shorten to an 8-bit immediate are written out.
asm(".section .text.umip_operands,\"ax\"\n"
    ".globl umip_operands\n"
    ".globl umip_operands_end\n"
    "umip_operands:\n"  // rdi: u64 out[20]
    "  mov $0xf, %esi\n"  // be 0f 00 00 00: SLDT (%rax)
    "  mov %rsi, 0(%rdi)\n"
    "  mov $0xc8000f, %r9d\n"  // 41 b9 0f 00 c8 00: STR %eax
    "  mov %r9, 8(%rdi)\n"
    "  movabs $0xc300010f, %rcx\n"  // 48 b9 0f 01 00 c3 ...: SGDT (%rax); ret
    "  mov %rcx, 16(%rdi)\n"
    "  mov $-0x7ffffff1, %rax\n"  // 48 c7 c0 0f 00 00 80: SLDT (%rax), sign-extended
    "  mov %rax, 24(%rdi)\n"
    "  mov $-1, %edx\n"
    "  .byte 0x81, 0xc2, 0x0f, 0x01, 0x00, 0x00\n"  // add $0x10f, %edx: SGDT (%rax); carries
    "  setc %al\n"
    "  movzbl %al, %eax\n"
    "  shl $32, %rax\n"
    "  or %rdx, %rax\n"
    "  mov %rax, 32(%rdi)\n"
    "  mov $-1, %r10\n"
    "  .byte 0x49, 0x81, 0xea, 0x0f, 0x01, 0x20, 0x00\n"  // sub $0x20010f, %r10: SMSW (%rax)
    "  mov %r10, 40(%rdi)\n"
    "  mov $0xf, %eax\n"
    "  .byte 0x48, 0x3d, 0x0f, 0x00, 0x00, 0x00\n"  // cmp $0xf, %rax: SLDT (%rax)
    "  sete %al\n"
    "  movzbl %al, %eax\n"
    "  mov %rax, 48(%rdi)\n"
    "  mov $0x100, %r11d\n"
    "  .byte 0x41, 0xf7, 0xc3, 0x0f, 0x01, 0x20, 0x00\n"  // test $0x20010f, %r11d: SMSW (%rax)
    "  setnz %al\n"
    "  movzbl %al, %eax\n"
    "  mov %rax, 56(%rdi)\n"
    "  mov $0x10, %eax\n"
    "  .byte 0xa9, 0x0f, 0x00, 0xc8, 0x00\n"  // test $0xc8000f, %eax: STR %eax
    "  setz %al\n"
    "  movzbl %al, %eax\n"
    "  mov %rax, 64(%rdi)\n"
    "  stc\n"
    "  .byte 0x48, 0xc7, 0x47, 0x48, 0x0f, 0x00, 0x00, 0x00\n"  // movq $0xf, 72(%rdi): SLDT (%rax)
    "  setc %al\n"  // the store keeps the flags
    "  movzbl %al, %eax\n"
    "  mov %rax, 80(%rdi)\n"
    "  movq $-1, 88(%rdi)\n"
    "  .byte 0x81, 0x47, 0x58, 0x0f, 0x01, 0x00, 0x00\n"  // addl $0x10f, 88(%rdi): SGDT (%rax); carries
    "  setc %al\n"
    "  movzbl %al, %eax\n"
    "  mov %rax, 96(%rdi)\n"
    "  mov $0x1234, %edx\n"
    "  lea 104(%rdi), %rax\n"
    "  xor %ecx, %ecx\n"
    "  .byte 0xc6, 0x84, 0x08, 0, 0, 0, 0, 0x0f\n"  // movb $0xf, 0(%rax,%rcx): rdx is the one borrowed
    "  .byte 0x00, 0xc1\n"  // add %al, %cl; with the byte before, SLDT %ecx
    "  mov %rdx, 112(%rdi)\n"  // given back
    "  mov $0x9abc, %ecx\n"
    "  mov $0x5678, %eax\n"
    "  lea -0xf00+120(%rdi), %rbx\n"
    "  stc\n"
    "  .byte 0x89, 0x83, 0x00, 0x0f, 0x00, 0x00\n"  // mov %eax, 0xf00(%rbx): SLDT (%rax); rcx is borrowed
    "  setc %al\n"
    "  movzbl %al, %eax\n"
    "  mov %rax, 152(%rdi)\n"
    "  mov %rcx, 144(%rdi)\n"
    "  .byte 0x48, 0x8d, 0x93, 0x00, 0x0f, 0x00, 0x00\n"  // lea 0xf00(%rbx), %rdx
    "  sub %rdi, %rdx\n"
    "  mov %rdx, 128(%rdi)\n"
    "  .byte 0x0f, 0xb6, 0x8b, 0x00, 0x0f, 0x00, 0x00\n"  // movzbl 0xf00(%rbx), %ecx
    "  mov %rcx, 136(%rdi)\n"
    "  mov 3f(%rip), %rax\n"  // 48 8b 05 10 0f 00 00: SLDT (%rax); moved in the copy
    "2:\n"
    "  mov %rax, 160(%rdi)\n"
    "  ret\n"
    "umip_operands_end:\n"
    "  .org 2b + 0xf10, 0xcc\n"
    "3:\n"
    "  .quad 0x1122334455667788\n");
extern "C" void umip_operands(u64* out);
extern "C" const u8 umip_operands_end[];

namespace {

// A prevented opcode and its ModRM byte at `at`: SLDT, STR, SMSW, SGDT, SIDT.
bool prevented_at(const volatile u8* code, u64 at) {
  if (code[at] != 0x0f) return false;
  u8 modrm = code[at + 2];
  unsigned reg = (modrm >> 3) & 7, mod = modrm >> 6;
  if (code[at + 1] == 0x00) return reg <= 1;
  return code[at + 1] == 0x01 && (reg == 4 || (reg <= 1 && mod != 3));
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  u64 out[21] = {};
  asm volatile("call *%1"
               :
               : "D"(out), "r"(&umip_operands)
               : "memory", "rax", "rbx", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "cc");
  const u64 expected[21] = {0xf, 0xc8000f, 0xc300010f, 0xffffffff8000000f, (u64{1} << 32) | 0x10e,
                            ~u64{0} - 0x20010f, 1, 1, 1, 0xf, 1, 0xffffffff0000010e, 1, 0xf, 0x1234,
                            0x5678, 120, 0x78, 0x9abc, 1, 0x1122334455667788};
  for (u64 i = 0; i < 21; ++i)
    if (out[i] != expected[i]) {
      write("UMIP-OPERANDS-WRONG "_b);
      write_hex8(u8(i));
      write("\n"_b);
      exit(2);
    }
  const volatile u8* code = reinterpret_cast<const volatile u8*>(&umip_operands);
  const u64 size = u64(umip_operands_end - reinterpret_cast<const u8*>(&umip_operands));
  for (u64 at = 0; at < size; ++at)
    if (prevented_at(code, at)) {
      write("UMIP-OPERANDS-HIDDEN\n"_b);
      exit(1);
    }
  write("UMIP-OPERANDS-OK\n"_b);
  exit(0);
}
