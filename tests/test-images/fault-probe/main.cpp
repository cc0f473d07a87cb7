// fault-probe: the ways a program can break the rules of the processor, of
// memory and of ring 3, each of which must end it with its kind of fault and
// never confuse the kernel. getpid picks one (a test injects it); cases.def
// lists them, with the end and the fault report each must bring.
// Prints "FAULT-PROBE <n>\n" first; if the fault does not end it, prints
// "FAULT-PROBE-SURVIVED\n" and exits 1.
#include "lib.hpp"

using namespace basalt;

namespace {

// Each rule is given the probe's stack buffer and _start's return address.
using Rule = void (*)(u8* stack_code, u64 return_address);

void ud2(u8*, u64) { asm volatile("ud2"); }

void int3(u8*, u64) { asm volatile("int3"); }

void divide_by_zero(u8*, u64) {
  u64 zero = 0;
  asm volatile("" : "+r"(zero));
  u64 quotient = 1, remainder = 0;
  asm volatile("divq %2" : "+a"(quotient), "+d"(remainder) : "r"(zero));
}

void jump_non_canonical(u8*, u64) { asm volatile("movabs $0x8000000000000000, %%rax\n\tjmp *%%rax" : : : "rax"); }

void trap_flag(u8*, u64) { asm volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq\n\tnop" : : : "memory", "cc"); }

// The kernel leaves _start no return address: what sits there is no code.
void return_from_start(u8*, u64 return_address) { asm volatile("jmp *%0" : : "r"(return_address)); }

void call_vsyscall(u8*, u64) {
  asm volatile("xor %%edi, %%edi\n\tmovabs $0xffffffffff600400, %%rax\n\tcall *%%rax"
               : : : "rax", "rdi", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory");
}

// Into another rule's code: a store to the faulting instruction's own
// address would read as a fetch there.
void store_into_code(u8*, u64) { *reinterpret_cast<volatile u8*>(reinterpret_cast<u64>(&ud2)) = 0xc3; }

void jump_into_stack(u8* stack_code, u64) {
  stack_code[0] = 0xc3;  // ret: harmless, if the stack were executable
  reinterpret_cast<void (*)()>(stack_code)();
}

void cli(u8*, u64) { asm volatile("cli"); }

void port_in(u8*, u64) { asm volatile("inb $0x60, %%al" : : : "rax"); }

void rdmsr(u8*, u64) { asm volatile("rdmsr" : : "c"(0x10) : "rax", "rdx"); }

void load_non_canonical(u8*, u64) { (void)*reinterpret_cast<volatile u8*>(u64{0x8000000000000000}); }

void load_kernel_half(u8*, u64) { (void)*reinterpret_cast<volatile u8*>(u64{0xffff800000001000}); }

// movq $0xf, (%rax): its immediate's bytes 0f 00 00 00 read as SLDT from the
// middle of the instruction.
void store_hiding_sldt(u8*, u64) {
  asm volatile("xor %%eax, %%eax\n\t.byte 0x48, 0xc7, 0x00, 0x0f, 0, 0, 0" : : : "rax", "memory");
}

Rule rule_of(u64 which) {
  switch (which) {
#define FAULT_PROBE_CASE(number, rule, ...) \
  case number:                              \
    return rule;
#include "cases.def"
#undef FAULT_PROBE_CASE
    default: return nullptr;
  }
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  u64 which = getpid();
  u8 stack_code[16] = {};
  const u64 return_address = reinterpret_cast<u64>(__builtin_return_address(0));
  write("FAULT-PROBE "_b);
  write_u64(which);
  write("\n"_b);
  if (Rule rule = rule_of(which)) rule(stack_code, return_address);
  write("FAULT-PROBE-SURVIVED\n"_b);
  exit(1);
}
