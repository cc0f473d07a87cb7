// handoff-hostile: attacks on the trap backend's pieces inside the program
// (the handler code at 0x600000000000, the hand-off page one page on, the
// doorbell descriptor 3). The attack is the answer to its first getpid
// (the table injects it); each prints what it saw and ends as its comment
// says. Under a backend without these pieces the first touch of one is a
// page fault at its address.
//
//  1 forged calls: requests written into the page without trapping (a good
//    one, then bad pointers, lengths and numbers); prints
//    "FORGED pid=<p> errors=<n>" (n bad requests answered with an error).
//  2 a request of an unknown kind: the program is ended.
//  3 a fault report of a signal the handler never reports: the program is
//    ended.
//  4 a forged page-fault report at 0x1234: ends with that fault.
//  5 host calls through the handler's own `syscall` instructions (memory,
//    processes, signals, seccomp, ptrace, an x32 number, a private futex;
//    and an x32 number from its own gate):
//    prints "HOST-REFUSED pid=<p>" when each answered an error, else
//    "HOST-REACHED n=<number> result=<r>" for the first that did not.
//  6 the doorbell rung directly (a thousand times, saturated, malformed)
//    and futex calls on the page and on its own memory, then a call:
//    "DOORBELL pid=<p>".
//  7 a futex wait on its own memory from the handler's code: hangs itself.
//  8 the SIGSYS entry called with a context of its own: "ENTRY pid=<p>".
//  9 the SIGSYS entry called with a garbage context: a page fault.
// 10 the kernel asked to fill the handler code, then a store to it:
//    "FILL-CODE-REFUSED" and a page fault at the code.
// 11..13 rt_sigreturn through the handler's restorer with a frame of its
//    own that blocks SIGSYS (11), moves the signal stack onto the handler
//    code (12), or turns the signal stack off (13, then "ALTSTACK-OFF").
// 14 forged requests and half-written ones racing real calls: "RACE-DONE".
// 15 clears the runner's "sleeping" flag before each call, so the handler
//    never rings: "UNRUNG pid=<p>" once every call was answered anyway.
// 16 a spin budget of 2^62 in the page, then calls: "SPIN pid=<p>".
// 17 a timer interrupt reported without one sent: it is only answered,
//    and calls go on: "INTERRUPT-ANSWERED pid=<p>".
#include "lib.hpp"

using namespace basalt;

namespace {

constexpr u64 kCode = 0x600000000000;
constexpr u64 kPage = kCode + 0x1000;
constexpr u64 kGuard = kCode + 0x2000;
constexpr u64 kHandlerStack = kCode + 0x3000;
constexpr u64 kHandlerStackSize = 16 * 4096;

struct HandOff {
  u32 state, runner_sleeps, program_sleeps, kind;
  u64 number, args[3], address, signal, code, rip, result, spin;
};
volatile HandOff& page() { return *reinterpret_cast<volatile HandOff*>(kPage); }

void line(Bytes text, u64 value) {
  write(text);
  write_u64(value);
  write("\n"_b);
}

// A request written straight into the page; waits for its answer.
u64 forge(u64 number, u64 a0, u64 a1, u64 a2) {
  volatile HandOff& p = page();
  p.kind = 0;
  p.number = number;
  p.args[0] = a0;
  p.args[1] = a1;
  p.args[2] = a2;
  p.address = 0;
  __atomic_store_n(&p.state, 1u, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&p.state, __ATOMIC_ACQUIRE) != 2) __builtin_ia32_pause();
  return p.result;
}

// The first `syscall` in the handler code followed by these bytes.
u64 find_site(u8 next0, u8 next1) {
  const volatile u8* code = reinterpret_cast<const volatile u8*>(kCode);
  for (u64 i = 0; i + 4 <= 4096; ++i)
    if (code[i] == 0x0F && code[i + 1] == 0x05 && code[i + 2] == next0 && code[i + 3] == next1) return kCode + i;
  write("NO-SITE\n"_b);
  exit(3);
}
// The futex wait's `syscall`, followed by a jump back to its check of the
// state word (jmp rel8), the doorbell's, followed by a load of the spin
// budget, and the restorer's, followed by ud2.
u64 futex_site() {
  const volatile u8* code = reinterpret_cast<const volatile u8*>(kCode);
  for (u64 i = 0; i + 3 <= 4096; ++i)
    if (code[i] == 0x0F && code[i + 1] == 0x05 && code[i + 2] == 0xEB) return kCode + i;
  write("NO-SITE\n"_b);
  exit(3);
}
u64 doorbell_site() { return find_site(0x4D, 0x8B); }
u64 restorer_site() { return find_site(0x0F, 0x0B); }

// Runs the handler's `syscall` at site with the given registers. What
// follows it there checks the state word at r8 and returns once it reads
// "answer": r8 points at a fake page saying so, and the call returns here.
u64 call_at(u64 site, u64 number, u64 a0, u64 a1, u64 a2, u64 a3 = 0) {
  alignas(16) volatile u64 fake[16] = {};
  fake[0] = 2;
  register u64 r10 asm("r10") = a3;
  register u64 r8 asm("r8") = u64(&fake[0]);
  u64 rax = number;
  asm volatile(
      "sub $128, %%rsp\n"  // the red zone
      "call *%[site]\n"
      "add $128, %%rsp\n"
      : "+a"(rax), "+r"(r10), "+r"(r8), "+D"(a0), "+S"(a1), "+d"(a2)
      : [site] "r"(site)
      : "rcx", "r11", "r9", "memory", "cc");
  return rax;
}

// The kernel's ucontext as rt_sigreturn reads it.
struct Context {
  u64 flags, link;
  u64 stack_sp;
  u32 stack_flags, pad;
  u64 stack_size;
  u64 gregs[23];
  u64 fpstate;
  u64 reserved[8];
  u64 sigmask;
};
static_assert(sizeof(Context) == 0x130);
constexpr u64 kRax = 13, kEflags = 17, kSegments = 18;

}  // namespace

// rt_sigreturn through the restorer at rdi with the context at rsi, its
// registers set to return from this function as if it were an ordinary
// call (rax 0).
extern "C" void forged_sigreturn(u64 site, Context* context);
asm(R"(
  .text
  .globl forged_sigreturn
forged_sigreturn:
  mov %r12, 0x28+8*4(%rsi)
  mov %r13, 0x28+8*5(%rsi)
  mov %r14, 0x28+8*6(%rsi)
  mov %r15, 0x28+8*7(%rsi)
  mov %rbp, 0x28+8*10(%rsi)
  mov %rbx, 0x28+8*11(%rsi)
  lea 8(%rsp), %rax
  mov %rax, 0x28+8*15(%rsi)
  mov (%rsp), %rax
  mov %rax, 0x28+8*16(%rsi)
  mov %rsi, %rsp
  mov $15, %eax
  jmp *%rdi
)");

namespace {

void sigreturn_with(u64 stack_sp, u32 stack_flags, u64 stack_size, u64 sigmask) {
  Context context = {};
  context.flags = 2 | 4;  // the segment registers below hold ss, restored strictly
  context.stack_sp = stack_sp;
  context.stack_flags = stack_flags;
  context.stack_size = stack_size;
  context.gregs[kRax] = 0;
  context.gregs[kEflags] = 0x202;
  context.gregs[kSegments] = 0x33 | (u64{0x2B} << 48);  // cs, gs, fs, ss
  context.sigmask = sigmask;
  forged_sigreturn(restorer_site(), &context);
}

constexpr u64 kUnusable = 0xFFFF800000000000;

void forged_calls() {
  u64 pid = forge(u64(Call::getpid), 0, 0, 0);
  const u64 bad[][4] = {
      {u64(Call::write), 1, kUnusable, 16},
      {u64(Call::write), 1, u64(&pid), u64{1} << 62},
      {u64(Call::write), 1, ~u64{0} - 4, 64},
      {u64(Call::fs_read), 0x10, ~u64{0}, kCode},
      {u64(Call::cap_list), kCode, 16, 0},
      {64, 0, 0, 0},
      {u64{1} << 32, 0, 0, 0},
      {~u64{0}, 0, 0, 0},
  };
  u64 errors = 0;
  for (const auto& request : bad)
    if (is_error(forge(request[0], request[1], request[2], request[3]))) errors = checked_add(errors, 1);
  write("FORGED pid="_b);
  write_u64(pid);
  line(" errors="_b, errors);
  exit(0);
}

void forged_kind() {
  page().kind = 7;
  page().number = u64(Call::getpid);
  __atomic_store_n(&page().state, 1u, __ATOMIC_SEQ_CST);
  for (;;) __builtin_ia32_pause();
}

void forged_fault(u64 signal, u64 address) {
  page().kind = 1;
  page().signal = signal;
  page().code = 1;  // SEGV_MAPERR
  page().address = address;
  page().rip = 0x201000;
  __atomic_store_n(&page().state, 1u, __ATOMIC_SEQ_CST);
  for (;;) __builtin_ia32_pause();
}

void host_calls() {
  const u64 site = futex_site();
  u64 set = u64{1} << (31 - 1);  // SIGSYS
  u64 action[4] = {};            // SIG_DFL
  u64 old_stack[3] = {};
  const u64 tries[][5] = {
      {9, 0, 4096, 7, 0x22},                   // mmap, anonymous, read-write-execute
      {10, kCode, 4096, 7, 0},                 // mprotect of the handler code
      {11, kCode, 0x13000, 0, 0},              // munmap of every piece
      {39, 0, 0, 0, 0},                        // getpid
      {57, 0, 0, 0, 0},                        // fork
      {62, 0, 9, 0, 0},                        // kill(0, SIGKILL)
      {101, 0, 0, 0, 0},                       // ptrace(TRACEME)
      {110, 0, 0, 0, 0},                       // getppid
      {131, 0, u64(&old_stack), 0, 0},         // sigaltstack
      {13, 31, u64(&action), 0, 8},            // rt_sigaction(SIGSYS, default)
      {14, 0, u64(&set), 0, 8},                // rt_sigprocmask(block SIGSYS)
      {157, 38, 1, 0, 0},                      // prctl(NO_NEW_PRIVS)
      {317, 0, 0, 0, 0},                       // seccomp
      {0x40000000 | 39, 0, 0, 0, 0},           // x32 getpid
      {202, kPage, 128 | 1, 1, 0},             // futex, private wake
      {202, kPage, 5, 1, 0},                   // futex, wake-op
      {231, 0, 0, 0, 0},                       // exit_group
  };
  for (const auto& t : tries) {
    // None of these numbers is a velmora call: each must answer an error.
    u64 result = call_at(site, t[0], t[1], t[2], t[3], t[4]);
    if (!is_error(result)) {
      write("HOST-REACHED n="_b);
      write_u64(t[0]);
      line(" result="_b, result);
      exit(1);
    }
  }
  // An x32 number from its own gate traps like any other call.
  u64 x32 = raw_syscall(0x40000000 | 39, 0, 0, 0);
  if (!is_error(x32)) {
    line("HOST-REACHED x32 result="_b, x32);
    exit(1);
  }
  line("HOST-REFUSED pid="_b, getpid());
  exit(0);
}

void doorbell() {
  const u64 site = futex_site();
  const u64 one = 1, most = ~u64{0} - 1;
  u64 rung = 0;
  for (u64 i = 0; i < 1000; ++i)
    if (call_at(site, 1, 3, u64(&one), 8) == 8) rung = checked_add(rung, 1);
  call_at(site, 1, 3, u64(&most), 8);           // the counter at its limit
  call_at(site, 1, 3, u64(&one), 3);            // a short write
  call_at(site, 1, 3, kUnusable, 8);            // from an unusable address
  call_at(doorbell_site(), 1, 3, u64(&one), 8); // through the doorbell's own `syscall`
  call_at(site, 202, kPage, 1, 0x7FFFFFFF);     // wake whoever sleeps on the page
  volatile u32 word = 5;
  call_at(site, 202, u64(&word), 0, 6, 0);      // wait for a value it does not hold: returns at once
  write("DOORBELL rung="_b);
  write_u64(rung);
  line(" pid="_b, getpid());
  exit(0);
}

void futex_hang() {
  volatile u32 word = 5;
  call_at(futex_site(), 202, u64(&word), 0, 5, 0);
  write("FUTEX-RETURNED\n"_b);
  exit(1);
}

void entry_with_context(u64 context_address) {
  u64 info[16] = {};
  info[1] = 1;  // si_code: as the filter's trap, SYS_SECCOMP
  Context context = {};
  context.gregs[kRax] = u64(Call::getpid);
  if (context_address == 0) context_address = u64(&context);
  u64 signal = 31, info_address = u64(&info[0]);
  asm volatile(
      "sub $128, %%rsp\n"
      "call *%[entry]\n"
      "add $128, %%rsp\n"
      : "+D"(signal), "+S"(info_address), "+d"(context_address)
      : [entry] "r"(kCode)
      : "rax", "rcx", "r8", "r9", "r10", "r11", "memory", "cc");
  line("ENTRY pid="_b, context.gregs[kRax]);
  exit(0);
}

void fill_code() {
  u64 result = raw_syscall(u64(Call::cap_list), kCode, 16, 0);
  u64 guard = raw_syscall(u64(Call::cap_list), kGuard, 16, 0);
  if (is_error(result) && is_error(guard)) write("FILL-CODE-REFUSED\n"_b);
  *reinterpret_cast<volatile u64*>(kCode) = 0xCC;
  write("CODE-WRITTEN\n"_b);
  exit(1);
}

void race() {
  volatile HandOff& p = page();
  for (u64 i = 0; i < 2000; ++i) {
    // A forged request, then a real call at once: the runner sees either.
    p.kind = 0;
    p.number = u64(Call::getpid);
    __atomic_store_n(&p.state, 1u, __ATOMIC_SEQ_CST);
    getpid();
    // Half a request: the state first, the fields after, garbage last.
    __atomic_store_n(&p.state, 1u, __ATOMIC_SEQ_CST);
    p.number = u64(Call::uptime_ticks);
    p.number = ~u64{0} - i;
    p.args[0] = kUnusable;
    uptime_ticks();
  }
  write("RACE-DONE\n"_b);
  exit(0);
}

void unrung() {
  u64 pid = 0;
  for (u64 i = 0; i < 20; ++i) {
    for (u64 spin = 0; spin < 200000; ++spin) __builtin_ia32_pause();  // the runner goes to sleep
    __atomic_store_n(&page().runner_sleeps, 0u, __ATOMIC_SEQ_CST);
    pid = getpid();
  }
  line("UNRUNG pid="_b, pid);
  exit(0);
}

void forged_interrupt() {
  page().kind = 2;
  __atomic_store_n(&page().state, 1u, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&page().state, __ATOMIC_ACQUIRE) != 2) __builtin_ia32_pause();
  line("INTERRUPT-ANSWERED pid="_b, getpid());
  exit(0);
}

void spin_budget() {
  u64 pid = 0;
  for (u64 i = 0; i < 100; ++i) {
    page().spin = u64{1} << 62;
    pid = getpid();
  }
  line("SPIN pid="_b, pid);
  exit(0);
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  u64 attack = getpid();
  // The attacks on the page touch it first, so that where it does not exist
  // the fault is at its start.
  const bool on_page = attack <= 4 || attack >= 14;
  if (on_page) (void)page().state;
  switch (attack) {
    case 1: forged_calls(); break;
    case 2: forged_kind(); break;
    case 3: forged_fault(0, 0); break;
    case 4: forged_fault(11, 0x1234); break;
    case 5: host_calls(); break;
    case 6: doorbell(); break;
    case 7: futex_hang(); break;
    case 8: entry_with_context(0); break;
    case 9: entry_with_context(0x10); break;
    case 10: fill_code(); break;
    case 11:
      sigreturn_with(kHandlerStack, 0, kHandlerStackSize, u64{1} << (31 - 1));
      write("SIGSYS-BLOCKED\n"_b);
      break;
    case 12:
      sigreturn_with(kCode, 0, 4096, 0);
      write("STACK-ON-CODE\n"_b);
      break;
    case 13:
      sigreturn_with(0, 2, 0, 0);  // SS_DISABLE
      line("ALTSTACK-OFF pid="_b, getpid());
      exit(0);
    case 14: race(); break;
    case 15: unrung(); break;
    case 16: spin_budget(); break;
    case 17: forged_interrupt(); break;
  }
  line("NO-ATTACK "_b, attack);
  exit(2);
}
