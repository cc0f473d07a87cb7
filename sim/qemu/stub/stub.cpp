// The ring-0 stub: sets up the processor for programs in ring 3 and then
// only carries events out to the host and commands in. It decides nothing
// about programs: which one runs, with which registers and page table, is
// the host's command; what a program did (a call, a fault, the timer) is
// the stub's event. See qemu/protocol.hpp for the conversation.
#include "qemu/protocol.hpp"

namespace {

using namespace sim::qemu;

constexpr uint32_t kMsrEfer = 0xC0000080, kMsrStar = 0xC0000081, kMsrLstar = 0xC0000082,
                   kMsrFmask = 0xC0000084, kMsrFsBase = 0xC0000100, kMsrGsBase = 0xC0000101,
                   kMsrKernelGsBase = 0xC0000102;
constexpr uint64_t kCr4Umip = 1ull << 11;
// Flags a program may hold: CF PF AF ZF SF TF DF OF AC ID. IOPL stays 0 (cli,
// in and out fault), IF stays set, bit 1 is always set.
constexpr uint64_t kUserFlags = 0x1 | 0x4 | 0x10 | 0x40 | 0x80 | 0x100 | 0x400 | 0x800 | 0x40000 | 0x200000;
constexpr uint64_t kFlagsFixed = 0x2 | 0x200;
// What FMASK clears at syscall: IF TF DF AC NT.
constexpr uint64_t kSyscallMask = 0x200 | 0x100 | 0x400 | 0x40000 | 0x4000;

// Local-APIC registers (offsets from APIC_VIRT).
constexpr uint64_t kApicEoi = 0xB0, kApicSpurious = 0xF0, kApicTpr = 0x80, kApicLvtTimer = 0x320,
                   kApicLvtLint0 = 0x350, kApicLvtLint1 = 0x360, kApicLvtError = 0x370,
                   kApicInitialCount = 0x380, kApicDivide = 0x3E0;
constexpr uint32_t kApicMasked = 1u << 16, kApicPeriodic = 1u << 17, kApicEnable = 1u << 8;
// The timer counts the 1 GHz bus clock of the emulated APIC, divided by 1.
constexpr uint32_t kApicCountsPerTick = uint32_t(kTickMicroseconds * 1000);
// How long the stub spins for a command before it halts until the host's
// wake-up byte or the next tick (TSC cycles; the emulated TSC runs at
// about the host's rate), while the host says spinning pays.
constexpr uint64_t kSpinCycles = 200'000;

HandOff& handoff() { return *reinterpret_cast<HandOff*>(HANDOFF_VIRT); }

inline void outb(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
inline uint8_t inb(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

inline uint64_t read_cr4() {
  uint64_t value;
  asm volatile("mov %%cr4, %0" : "=r"(value));
  return value;
}
inline void write_cr4(uint64_t value) { asm volatile("mov %0, %%cr4" : : "r"(value) : "memory"); }
inline uint64_t read_cr3() {
  uint64_t value;
  asm volatile("mov %%cr3, %0" : "=r"(value));
  return value;
}
inline void write_cr3(uint64_t value) { asm volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }

inline void write_msr(uint32_t msr, uint64_t value) {
  asm volatile("wrmsr" : : "c"(msr), "a"(uint32_t(value)), "d"(uint32_t(value >> 32)));
}

inline uint64_t rdtsc() {
  uint32_t low, high;
  asm volatile("rdtsc" : "=a"(low), "=d"(high));
  return (uint64_t(high) << 32) | low;
}

void cpuid(uint32_t leaf, uint32_t sub, uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(sub));
}

volatile uint32_t& apic(uint64_t reg) { return *reinterpret_cast<volatile uint32_t*>(APIC_VIRT + reg); }
void apic_eoi() { apic(kApicEoi) = 0; }

// The I/O APIC: a register index, then its value.
void ioapic_write(uint32_t reg, uint32_t value) {
  *reinterpret_cast<volatile uint32_t*>(IOAPIC_VIRT) = reg;
  *reinterpret_cast<volatile uint32_t*>(IOAPIC_VIRT + 0x10) = value;
}

// The wake-up line: the serial port raises it while received bytes wait,
// edge-triggered, so every byte must be read for the next to raise it
// again.
void listen_for_wake_ups() {
  outb(WAKE_PORT + 1, 0x00);  // no interrupts while set up
  outb(WAKE_PORT + 2, 0x07);  // FIFO on and cleared, a byte at a time
  outb(WAKE_PORT + 4, 0x08);  // OUT2: the line to the interrupt controller
  while (inb(WAKE_PORT + 5) & 1) inb(WAKE_PORT);
  outb(WAKE_PORT + 1, 0x01);  // interrupt on received data
  // Fixed delivery to the local APIC 0, edge-triggered, active high.
  ioapic_write(0x10 + 2 * WAKE_IRQ + 1, 0);
  ioapic_write(0x10 + 2 * WAKE_IRQ, VECTOR_WAKE);
}

void take_wake_up() {
  while (inb(WAKE_PORT + 5) & 1) inb(WAKE_PORT);
  apic_eoi();
}

// ---- descriptor tables

struct [[gnu::packed]] Tss {
  uint32_t reserved0;
  uint64_t rsp[3];
  uint64_t reserved1;
  uint64_t ist[7];
  uint64_t reserved2;
  uint16_t reserved3;
  uint16_t iomap_base;
};

struct [[gnu::packed]] TablePointer {
  uint16_t limit;
  uint64_t base;
};

struct Gate {
  uint64_t low, high;
};

alignas(16) uint64_t g_gdt[8];
alignas(16) Tss g_tss;
alignas(16) Gate g_idt[256];

}  // namespace

extern "C" {
extern char vector_entries[];
extern char syscall_entry[];
extern char kernel_stack_top[];
extern char fault_stack_top[];
extern uint64_t boot_pml4[];
[[noreturn]] void enter_user();
[[noreturn]] void stub_main();
[[noreturn]] void user_trap(uint64_t vector, uint64_t error, uint64_t cr2);
[[noreturn]] void user_call();
void kernel_trap(uint64_t vector, uint64_t error, uint64_t* frame, uint64_t cr2);
}

namespace {

void load_descriptor_tables() {
  g_gdt[0] = 0;
  g_gdt[1] = 0x00AF9A000000FFFF;  // kernel code, 64-bit
  g_gdt[2] = 0x00CF92000000FFFF;  // kernel data
  g_gdt[3] = 0x00CFFA000000FFFF;  // user code, 32-bit: only a place holder for sysret's layout
  g_gdt[4] = 0x00CFF2000000FFFF;  // user data
  g_gdt[5] = 0x00AFFA000000FFFF;  // user code, 64-bit
  const uint64_t tss = reinterpret_cast<uint64_t>(&g_tss);
  const uint64_t limit = sizeof(Tss) - 1;
  g_gdt[6] = (limit & 0xFFFF) | ((tss & 0xFFFFFF) << 16) | (0x89ull << 40) | (((tss >> 24) & 0xFF) << 56);
  g_gdt[7] = tss >> 32;
  g_tss.rsp[0] = reinterpret_cast<uint64_t>(kernel_stack_top);
  g_tss.ist[0] = reinterpret_cast<uint64_t>(fault_stack_top);
  g_tss.iomap_base = sizeof(Tss);  // no I/O bitmap: every port faults in ring 3

  TablePointer gdt{sizeof g_gdt - 1, reinterpret_cast<uint64_t>(g_gdt)};
  asm volatile(
      "lgdt %0\n"
      "pushq %1\n"
      "leaq 1f(%%rip), %%rax\n"
      "pushq %%rax\n"
      "lretq\n"
      "1:\n"
      "mov %2, %%ax\n"
      "mov %%ax, %%ds\n"
      "mov %%ax, %%es\n"
      "mov %%ax, %%ss\n"
      "ltr %w3\n"
      :
      : "m"(gdt), "i"(SEL_KERNEL_CODE), "i"(SEL_KERNEL_DATA), "r"(SEL_TSS)
      : "rax", "memory");

  for (uint64_t vector = 0; vector < 256; ++vector) {
    const uint64_t at = reinterpret_cast<uint64_t>(vector_entries) + 16 * vector;
    // int3 may be raised from ring 3 (a breakpoint, not a protection
    // fault); double fault, NMI and machine check get a stack of their own.
    const uint64_t dpl = vector == kBreakpoint ? 3 : 0;
    const uint64_t ist = (vector == kDoubleFault || vector == 2 || vector == kMachineCheck) ? 1 : 0;
    g_idt[vector].low = (at & 0xFFFF) | (uint64_t(SEL_KERNEL_CODE) << 16) | (ist << 32) |
                        ((0x8Eull | (dpl << 5)) << 40) | (((at >> 16) & 0xFFFF) << 48);
    g_idt[vector].high = at >> 32;
  }
  TablePointer idt{sizeof g_idt - 1, reinterpret_cast<uint64_t>(g_idt)};
  asm volatile("lidt %0" : : "m"(idt));
}

// The 8259 pair raises the firmware's timer as vector 8 unless moved: moved
// past the exceptions, then masked whole.
void silence_pic() {
  outb(0x20, 0x11);
  outb(0xA0, 0x11);
  outb(0x21, VECTOR_PIC_BASE);
  outb(0xA1, VECTOR_PIC_BASE + 8);
  outb(0x21, 4);
  outb(0xA1, 2);
  outb(0x21, 1);
  outb(0xA1, 1);
  outb(0x21, 0xFF);
  outb(0xA1, 0xFF);
}

void start_timer() {
  apic(kApicSpurious) = kApicEnable | VECTOR_SPURIOUS;
  apic(kApicTpr) = 0;
  apic(kApicLvtLint0) = kApicMasked;
  apic(kApicLvtLint1) = kApicMasked;
  apic(kApicLvtError) = kApicMasked;
  apic(kApicDivide) = 0xB;  // divide by 1
  apic(kApicLvtTimer) = kApicPeriodic | VECTOR_TIMER;
  apic(kApicInitialCount) = kApicCountsPerTick;
}

void set_up_calls() {
  write_msr(kMsrStar, (uint64_t(SEL_USER_BASE | 3) << 48) | (uint64_t(SEL_KERNEL_CODE) << 32));
  write_msr(kMsrLstar, reinterpret_cast<uint64_t>(syscall_entry));
  write_msr(kMsrFmask, kSyscallMask);
  write_msr(kMsrFsBase, 0);
  write_msr(kMsrGsBase, 0);
  write_msr(kMsrKernelGsBase, 0);
  (void)kMsrEfer;  // SCE and NXE were set on the way into long mode
}

uint32_t features() {
  uint32_t a, b, c, d;
  cpuid(0, 0, a, b, c, d);
  if (a < 7) return 0;
  cpuid(7, 0, a, b, c, d);
  return (c & (1u << 2)) ? uint32_t(kHasUmip) : 0u;
}

// ---- the conversation

uint64_t g_command_seen = 0;
uint32_t g_ran_ticks = 0;  // ticks the running program has had since it was entered

void report(Event event, uint32_t vector, uint64_t error, uint64_t cr2) {
  HandOff& h = handoff();
  h.event = event;
  h.vector = vector;
  h.error_code = error;
  h.cr2 = cr2;
  __atomic_store_n(&h.event_seq, h.event_seq + 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&h.host_sleeps, __ATOMIC_SEQ_CST)) outb(DOORBELL_PORT, 0);
}

void rewrite_pages() {
  HandOff& h = handoff();
  const uint32_t count = h.rewrite_count < kMaxRewrite ? h.rewrite_count : kMaxRewrite;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t page = h.rewrite[i] & ~(kGuestPage - 1);
    if (page < kGuestPoolStart || page >= kGuestRamMax) continue;
    void* from = reinterpret_cast<void*>(KERNEL_BASE + page);
    void* to = from;
    uint64_t words = kGuestPage / 8;
    asm volatile("cld; rep movsq" : "+S"(from), "+D"(to), "+c"(words) : : "memory", "cc");
  }
}

void swap_state(HandOff& h) {
  asm volatile("fxsave64 %0; fxrstor64 %1" : "=m"(h.state_out.fxsave) : "m"(h.state_in.fxsave));
  uint16_t* out = h.state_out.selectors;
  asm volatile("mov %%ds, %0; mov %%es, %1; mov %%fs, %2; mov %%gs, %3"
               : "=m"(out[0]), "=m"(out[1]), "=m"(out[2]), "=m"(out[3]));
  const uint16_t* in = h.state_in.selectors;
  asm volatile("mov %0, %%ds; mov %1, %%es; mov %2, %%fs; mov %3, %%gs"
               :
               : "r"(in[0]), "r"(in[1]), "r"(in[2]), "r"(in[3]));
}

// Waits for the host's next command and carries it out: enters the program
// it names.
[[noreturn]] void run_next() {
  HandOff& h = handoff();
  for (;;) {
    const uint64_t start = rdtsc();
    while (__atomic_load_n(&h.command_seq, __ATOMIC_ACQUIRE) == g_command_seen) {
      if (__atomic_load_n(&h.may_spin, __ATOMIC_RELAXED) != 0 && rdtsc() - start < kSpinCycles) {
        asm volatile("pause");
        continue;
      }
      // Said before the last look: a command written after it comes with a
      // wake-up byte. The next tick ends the halt too.
      __atomic_store_n(&h.stub_halts, 1u, __ATOMIC_SEQ_CST);
      if (__atomic_load_n(&h.command_seq, __ATOMIC_SEQ_CST) == g_command_seen) {
        asm volatile("sti; hlt; cli" ::: "memory");
      }
      __atomic_store_n(&h.stub_halts, 0u, __ATOMIC_RELAXED);
    }
    g_command_seen = h.command_seq;
    if (h.command == kRewrite) {
      rewrite_pages();
      report(kRewritten, 0, 0, 0);
      continue;
    }
    if (h.command != kRun) continue;
    if (read_cr3() != h.cr3) write_cr3(h.cr3);
    const uint64_t cr4 = read_cr4();
    const uint64_t wanted = (h.run_flags & kUmip) ? (cr4 | kCr4Umip) : (cr4 & ~kCr4Umip);
    if (wanted != cr4) write_cr4(wanted);
    h.regs.rflags = (h.regs.rflags & kUserFlags) | kFlagsFixed;
    if (h.run_flags & kNewSlice) g_ran_ticks = 0;
    if (h.run_flags & kSwapState) swap_state(h);
    enter_user();
  }
}

}  // namespace

extern "C" void stub_main() {
  asm volatile("fninit");
  load_descriptor_tables();
  silence_pic();
  set_up_calls();
  HandOff& h = handoff();
  // Still on the boot table, whose low half maps the stub where it lies.
  h.kernel_pml4e = reinterpret_cast<uint64_t*>(boot_pml4)[511];
  h.features = features();
  listen_for_wake_ups();
  start_timer();
  report(kReady, 0, 0, 0);
  run_next();
}

extern "C" void user_call() {
  report(kCall, kSyscall, 0, 0);
  run_next();
}

extern "C" void user_trap(uint64_t vector, uint64_t error, uint64_t cr2) {
  HandOff& h = handoff();
  if (vector == VECTOR_TIMER) {
    apic_eoi();
    ++h.ticks;
    ++g_ran_ticks;
    const bool slice_over = h.slice_ticks != 0 && g_ran_ticks >= h.slice_ticks;
    if (!slice_over && !__atomic_load_n(&h.want_control, __ATOMIC_ACQUIRE)) enter_user();
    report(kPreempted, VECTOR_TIMER, slice_over ? 1 : 0, 0);
    run_next();
  }
  if (vector == VECTOR_WAKE) {
    // A wake-up byte that came late: the program runs on.
    take_wake_up();
    enter_user();
  }
  if (vector >= 32) {
    // The 8259's spurious lines and the APIC's spurious vector take no
    // end-of-interrupt; nothing else is wired.
    if (vector < VECTOR_PIC_BASE) apic_eoi();
    enter_user();
  }
  // CR2 only means something for a page fault.
  report(kFault, uint32_t(vector), error, vector == kPageFault ? cr2 : 0);
  run_next();
}

extern "C" void kernel_trap(uint64_t vector, uint64_t error, uint64_t* frame, uint64_t cr2) {
  HandOff& h = handoff();
  if (vector == VECTOR_TIMER) {
    apic_eoi();
    ++h.ticks;
    return;
  }
  if (vector == VECTOR_WAKE) {
    take_wake_up();
    return;
  }
  if (vector >= 32) {
    if (vector < VECTOR_PIC_BASE) apic_eoi();
    return;
  }
  h.fault_rip = frame[0];
  report(kStubFault, uint32_t(vector), error, cr2);
  for (;;) asm volatile("cli; hlt");
}
