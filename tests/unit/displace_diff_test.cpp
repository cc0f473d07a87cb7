// Displaced copies compute what the original instructions compute: each
// case runs an instruction that hides a prevented opcode, then its patch
// (the jump to its copy on the runner's pages, mapped here as the runner
// maps them), from the same registers, flags and data, and compares all
// sixteen general registers, the arithmetic flags and the data afterwards.
// Cases come from a seeded generator over every form the re-encoder
// handles; a mismatch prints the instruction's bytes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/displace.hpp"

namespace {

// Registers in encoding order (rax rcx rdx rbx rsp rbp rsi rdi r8..r15),
// then rflags.
struct Machine {
  std::uint64_t reg[16];
  std::uint64_t flags;
};

}  // namespace

// run_case(in, out, code): loads every register and the flags from `in`,
// jumps to `code`, and there code ends with a jump to case_back, which
// stores them all to `out` (rflags by pushfq onto `out` itself). A fault
// lands in case_fault instead (the signal handler sends it there). Answers
// 0, or -1 after a fault. Nothing here touches the stack between the load
// and the store, so rsp is a chosen register like the others.
extern "C" int run_case(const Machine* in, Machine* out, std::uint64_t code);
extern "C" char case_back[], case_fault[];
asm(R"(
  .text
  .globl run_case, case_back, case_fault
run_case:
  push %rbx; push %rbp; push %r12; push %r13; push %r14; push %r15
  mov %rsp, host_rsp(%rip)
  lea 136(%rsi), %rax
  mov %rax, out_end(%rip)
  mov %rdx, case_code(%rip)
  push 128(%rdi); popfq
  mov 0(%rdi), %rax;  mov 8(%rdi), %rcx;  mov 16(%rdi), %rdx;  mov 24(%rdi), %rbx
  mov 32(%rdi), %rsp; mov 40(%rdi), %rbp; mov 48(%rdi), %rsi
  mov 64(%rdi), %r8;  mov 72(%rdi), %r9;  mov 80(%rdi), %r10; mov 88(%rdi), %r11
  mov 96(%rdi), %r12; mov 104(%rdi), %r13; mov 112(%rdi), %r14; mov 120(%rdi), %r15
  mov 56(%rdi), %rdi
  jmp *case_code(%rip)
case_back:
  mov %rsp, case_rsp(%rip)
  mov out_end(%rip), %rsp
  pushfq
  push %r15; push %r14; push %r13; push %r12; push %r11; push %r10; push %r9; push %r8
  push %rdi; push %rsi; push %rbp; push %rax; push %rbx; push %rdx; push %rcx; push %rax
  mov case_rsp(%rip), %rax
  mov %rax, 32(%rsp)
  xor %eax, %eax
  jmp 1f
case_fault:
  mov $-1, %eax
1:
  mov host_rsp(%rip), %rsp
  pop %r15; pop %r14; pop %r13; pop %r12; pop %rbp; pop %rbx
  ret
  .data
  .balign 8
host_rsp: .quad 0
out_end: .quad 0
case_code: .quad 0
case_rsp: .quad 0
  .text
)");

namespace {

constexpr std::uint64_t kPage = 4096;
// The code area: the original instruction and the patch, each followed by
// the jump to case_back. The copies' pages follow a page clear after it,
// as the runner places them after an image.
constexpr std::uint64_t kCode = 0x10000000;
constexpr std::uint64_t kOriginalAt = kCode + 0x100;
constexpr std::uint64_t kPatchAt = kCode + 0x800;
constexpr std::uint64_t kPages = kCode + 2 * kPage;
// What operands relative to rip reach from kPatchAt, 0xf00 to 0xfff bytes
// on (a disp32 of xx 0f 00 00: an SLDT).
constexpr std::uint64_t kRipData = kCode + kPage;
// The data the memory operands reach. Placed so that an absolute address
// 0x20010f00 to 0x20010fff reads xx 0f 01 20: an SMSW.
constexpr std::uint64_t kBuffer = 0x20010000;
constexpr std::uint64_t kBufferSize = 2 * kPage;
constexpr std::uint64_t kArithmeticFlags = 0x8D5;  // CF PF AF ZF SF OF

volatile int fault_signal = 0;
volatile std::uint64_t fault_rip = 0;

void on_fault(int signal, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (!fault_signal) {
    fault_signal = signal;
    fault_rip = std::uint64_t(uc->uc_mcontext.gregs[REG_RIP]);
  }
  uc->uc_mcontext.gregs[REG_RIP] = greg_t(reinterpret_cast<std::uintptr_t>(case_fault));
  uc->uc_mcontext.gregs[REG_EFL] &= ~greg_t(0x100);
}

void* map_fixed(std::uint64_t at, std::uint64_t size) {
  return mmap(reinterpret_cast<void*>(at), size, PROT_READ | PROT_WRITE,
              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
}

void protect(std::uint64_t at, std::uint64_t size, int prot) {
  ASSERT_EQ(mprotect(reinterpret_cast<void*>(at), size, prot), 0);
}

void put(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}

std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  char b[4];
  for (std::uint8_t byte : bytes) std::snprintf(b, sizeof b, "%02x ", byte), s += b;
  if (!s.empty()) s.pop_back();
  return s;
}

// One generated case: the instruction, the registers it starts with.
struct Case {
  std::vector<std::uint8_t> bytes;
  Machine start{};
};

// A memory operand's shape.
struct Shape {
  int base = -1, index = -1;
  unsigned scale = 0;  // log2
  unsigned mod = 0;    // 0 (no displacement, or no base), 1, 2
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  std::uint64_t any() { return random_(); }
  unsigned below(unsigned n) { return unsigned(random_() % n); }
  bool coin() { return random_() & 1; }

  // Three bytes that hold a prevented opcode: 0f 00 /0 /1, 0f 01 /4 any
  // mod, 0f 01 /0 /1 with a memory operand.
  std::array<std::uint8_t, 3> hidden() {
    const unsigned rm = below(8), mod = below(4);
    switch (below(3)) {
      case 0: return {0x0F, 0x00, std::uint8_t(mod << 6 | below(2) << 3 | rm)};
      case 1: return {0x0F, 0x01, std::uint8_t(mod << 6 | 4 << 3 | rm)};
      default: return {0x0F, 0x01, std::uint8_t(below(3) << 6 | below(2) << 3 | rm)};
    }
  }

  // `size` random bytes with the hidden opcode at a random place in them.
  std::vector<std::uint8_t> hiding(std::size_t size) {
    std::vector<std::uint8_t> bytes;
    put(bytes, any(), size);
    const std::array<std::uint8_t, 3> h = hidden();
    const std::size_t at = below(unsigned(size - 2));
    std::copy(h.begin(), h.end(), bytes.begin() + std::ptrdiff_t(at));
    return bytes;
  }

  // Random registers and flags (only the arithmetic ones, so no trap or
  // direction flag).
  Machine machine() {
    Machine m{};
    for (std::uint64_t& r : m.reg) r = any();
    // rsp canonical: the kernel cannot return to a program whose rsp is
    // not (a page fault in the copy would end in SIGSEGV).
    m.reg[4] >>= 17;
    m.flags = 0x2 | (any() & kArithmeticFlags);
    return m;
  }

  // A memory operand's shape: a base (any of the sixteen), base and
  // index, index alone, or neither. `disp32` asks for a 32-bit
  // displacement (mod 2 with a base; there is always one without).
  Shape shape(bool disp32) {
    Shape s;
    const unsigned kind = below(4);
    if (kind >= 2) {  // no base: mod 0 and a 32-bit displacement
      s.mod = 0;
      if (kind == 2) s.index = index_register(), s.scale = below(4);
      return s;
    }
    s.base = int(below(16));
    if (kind == 1) s.index = index_register(), s.scale = below(4);
    s.mod = disp32 ? 2 : below(3);
    if (s.mod == 0 && (s.base & 7) == 5) s.mod = 1;  // [rbp], [r13] need a displacement
    return s;
  }

  // 4 is no index without REX.X, r12 with it.
  int index_register() {
    int r = int(below(15));
    return r >= 4 ? r + 1 : r;
  }

 private:
  std::mt19937_64 random_;
};

struct Encoded {
  std::uint8_t rex_xb = 0;
  std::vector<std::uint8_t> modrm_sib;
  std::size_t disp_size = 0;
};

// The shape's ModRM (with `field`), SIB and REX bits X and B.
Encoded encode(const Shape& s, unsigned field) {
  Encoded e;
  const bool no_base = s.base < 0;
  const bool sib = no_base || s.index >= 0 || (s.base & 7) == 4;
  const unsigned mod = no_base ? 0 : s.mod;
  e.modrm_sib.push_back(std::uint8_t(mod << 6 | (field & 7) << 3 | (sib ? 4 : unsigned(s.base) & 7)));
  if (sib) {
    const unsigned index = s.index >= 0 ? unsigned(s.index) : 4;
    const unsigned base = no_base ? 5 : unsigned(s.base) & 7;
    e.modrm_sib.push_back(std::uint8_t(s.scale << 6 | (index & 7) << 3 | base));
    if (s.index >= 8) e.rex_xb |= 2;
  }
  if (!no_base && s.base >= 8) e.rex_xb |= 1;
  e.disp_size = no_base || mod == 2 ? 4 : mod == 1 ? 1 : 0;
  return e;
}

std::int64_t signed_disp(const std::vector<std::uint8_t>& tail, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = size; i-- > 0;) v = v << 8 | tail[i];
  if (size == 1) return std::int8_t(v);
  if (size == 4) return std::int32_t(v);
  return 0;
}

// Sets the base and index registers so that the operand's address lands
// in the buffer; with neither, the displacement is made such an address.
void aim(Machine& m, const Shape& s, std::vector<std::uint8_t>& disp, std::size_t disp_size, Generator& g) {
  const std::uint64_t target = kBuffer + 0x200 + g.below(unsigned(kBufferSize - 0x400));
  if (s.base < 0 && s.index < 0) {
    disp.clear();
    put(disp, 0x20010F00 + g.below(0xF8), 4);
    return;
  }
  const std::int64_t d = signed_disp(disp, disp_size);
  const std::uint64_t scale = std::uint64_t(1) << s.scale;
  if (s.base < 0) {
    m.reg[s.index] = (target - std::uint64_t(d)) / scale;
    return;
  }
  if (s.index < 0) {
    m.reg[s.base] = target - std::uint64_t(d);
  } else if (s.index == s.base) {
    m.reg[s.base] = std::uint64_t(std::int64_t(target - std::uint64_t(d)) / std::int64_t(scale + 1));
  } else {
    m.reg[s.index] = std::uint64_t(std::int64_t(g.below(129)) - 64);
    m.reg[s.base] = target - std::uint64_t(d) - m.reg[s.index] * scale;
  }
}

// The families of forms; the generator picks one and fills it in.
enum class Family {
  register_immediate,  // mov/ALU/test r, imm: the immediate from a constant
  memory_immediate,    // mov/ALU/test m, imm: the immediate in a borrowed register
  memory_address,      // any memory_form with disp32: the address in a borrowed register
};

const char* family_name(Family f) {
  switch (f) {
    case Family::register_immediate: return "register, immediate";
    case Family::memory_immediate: return "memory, immediate";
    default: return "address through a register";
  }
}

// mov/ALU/test of an immediate into a register, 32 or 64 bits.
Case register_immediate(Generator& g, std::string& form) {
  Case c;
  c.start = g.machine();
  const bool w = g.coin(), rex = w || g.coin();
  const unsigned reg = g.below(16);
  std::vector<std::uint8_t> op;
  std::size_t width = 4;
  std::uint8_t rex_bits = std::uint8_t(w ? 8 : 0);
  switch (g.below(6)) {
    case 0: form = "b8+r"; op = {std::uint8_t(0xB8 | (reg & 7))}, rex_bits |= reg >> 3; width = w ? 8 : 4; break;
    case 1: form = "c7 /0 reg"; op = {0xC7, std::uint8_t(0xC0 | (reg & 7))}, rex_bits |= reg >> 3; break;
    case 2: {
      form = "81 /op reg";
      op = {0x81, std::uint8_t(0xC0 | g.below(8) << 3 | (reg & 7))}, rex_bits |= reg >> 3;
      break;
    }
    case 3: form = "op eax, imm"; op = {std::uint8_t(g.below(8) << 3 | 5)}; break;
    case 4: form = "f7 /0 reg"; op = {0xF7, std::uint8_t(0xC0 | (reg & 7))}, rex_bits |= reg >> 3; break;
    default: form = "a9"; op = {0xA9}; break;
  }
  if (rex || rex_bits) c.bytes.push_back(std::uint8_t(0x40 | rex_bits));
  c.bytes.insert(c.bytes.end(), op.begin(), op.end());
  const std::vector<std::uint8_t> imm = g.hiding(width);
  c.bytes.insert(c.bytes.end(), imm.begin(), imm.end());
  form += w ? " 64" : " 32";
  return c;
}

// The prefixes and opcode bytes of an instruction with a memory operand,
// then its shape, displacement and immediate, aimed into the buffer. The
// hidden opcode goes at a random place in displacement and immediate
// together, or in the 32-bit displacement alone.
Case with_memory(Generator& g, const std::vector<std::uint8_t>& opcode, unsigned field, std::size_t immediate,
                 bool disp32, bool hide_in_disp, bool operand16, std::uint8_t rex_wr, bool rex) {
  Case c;
  c.start = g.machine();
  Shape s = g.shape(disp32);
  Encoded e = encode(s, field);
  if (operand16) c.bytes.push_back(0x66);
  const std::uint8_t rex_bits = std::uint8_t(rex_wr | e.rex_xb);
  if (rex || rex_bits) c.bytes.push_back(std::uint8_t(0x40 | rex_bits));
  c.bytes.insert(c.bytes.end(), opcode.begin(), opcode.end());
  c.bytes.insert(c.bytes.end(), e.modrm_sib.begin(), e.modrm_sib.end());
  std::vector<std::uint8_t> tail;
  if (hide_in_disp) {
    tail = g.hiding(4);
    put(tail, g.any(), immediate);
  } else if (e.disp_size + immediate >= 3) {
    tail = g.hiding(e.disp_size + immediate);
  } else {
    put(tail, g.any(), e.disp_size + immediate);
  }
  std::vector<std::uint8_t> disp(tail.begin(), tail.begin() + std::ptrdiff_t(e.disp_size));
  aim(c.start, s, disp, e.disp_size, g);
  std::copy(disp.begin(), disp.end(), tail.begin());
  c.bytes.insert(c.bytes.end(), tail.begin(), tail.end());
  return c;
}

// mov/ALU/test of an immediate into memory, 8 to 64 bits.
Case memory_immediate(Generator& g, std::string& form) {
  const bool operand16 = g.below(4) == 0, w = !operand16 && g.coin(), rex = w || g.coin();
  const std::size_t z = operand16 ? 2 : 4;
  std::uint8_t op = 0;
  unsigned field = 0;
  std::size_t imm = 0;
  switch (g.below(7)) {
    case 0: op = 0xC6, imm = 1; break;
    case 1: op = 0xC7, imm = z; break;
    case 2: op = 0x80, field = g.below(8), imm = 1; break;
    case 3: op = 0x81, field = g.below(8), imm = z; break;
    case 4: op = 0x83, field = g.below(8), imm = 1; break;
    case 5: op = 0xF6, imm = 1; break;
    default: op = 0xF7, imm = z; break;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%02x m%s", op,
                imm == 1 && op != 0x83 ? "8" : operand16 ? "16" : w ? "64" : "32");
  form = name;
  // REX.R set or not: the field extends the opcode, so it is ignored.
  const std::uint8_t rex_wr = std::uint8_t((w ? 8 : 0) | g.below(2) << 2);
  return with_memory(g, {op}, field, imm, false, false, operand16, rex_wr, rex);
}

// One of the forms whose address may be taken through a register, with a
// 32-bit displacement that hides the opcode.
Case memory_address(Generator& g, std::string& form) {
  const bool operand16 = g.below(5) == 0, w = !operand16 && g.coin();
  const std::size_t z = operand16 ? 2 : 4;
  std::vector<std::uint8_t> op;
  unsigned field = g.below(8);
  std::size_t imm = 0;
  switch (g.below(16)) {
    case 0: op = {std::uint8_t(g.below(8) << 3 | g.below(4))}; form = "ALU r/m, r"; break;
    case 1: op = {std::uint8_t(0x84 + g.below(2))}; form = "test"; break;
    case 2: op = {std::uint8_t(0x86 + g.below(2))}; form = "xchg"; break;
    case 3: op = {std::uint8_t(0x88 + g.below(4))}; form = "mov load/store"; break;
    case 4: op = {0x8D}; form = "lea"; break;
    case 5: op = {0x63}; form = "movsxd"; break;
    case 6: op = {0x0F, std::uint8_t(0xB6 + g.below(2) + 8 * g.below(2))}; form = "movzx/movsx"; break;
    case 7: op = {0x0F, std::uint8_t(0x40 + g.below(16))}; form = "cmovcc"; break;
    case 8: op = {0x0F, std::uint8_t(0x90 + g.below(16))}; form = "setcc"; break;
    case 9:
      op = {0x0F, 0xAF}; form = "imul r, r/m";
      if (g.coin()) op = {0x69}, imm = z, form = "imul r, r/m, imm";
      else if (g.coin()) op = {0x6B}, imm = 1, form = "imul r, r/m, imm8";
      break;
    case 10: {
      const std::uint8_t o[] = {0x80, 0x81, 0x83};
      const unsigned k = g.below(3);
      op = {o[k]}, imm = k == 1 ? z : 1;
      form = "ALU r/m, imm";
      break;
    }
    case 11:
      field = g.below(7), field += field >= 6;
      op = {std::uint8_t(0xC0 + g.below(2))}, imm = 1;
      form = "shift by imm";
      if (g.coin()) op = {std::uint8_t(0xD0 + g.below(2))}, imm = 0, form = "shift by 1";
      break;
    case 12:
      op = {std::uint8_t(0xC6 + g.below(2))}, field = 0, imm = op[0] == 0xC6 ? 1 : z;
      form = "mov r/m, imm";
      break;
    case 13:
      op = {std::uint8_t(0xF6 + g.below(2))}, field = g.below(4);
      imm = field <= 1 ? (op[0] == 0xF6 ? 1 : z) : 0;
      form = field <= 1 ? "test r/m, imm" : "not/neg";
      break;
    case 14: op = {std::uint8_t(0xFE + g.below(2))}, field = g.below(2); form = "inc/dec"; break;
    default: op = {std::uint8_t(g.below(8) << 3 | g.below(4))}; form = "ALU r/m, r"; break;
  }
  const bool rex = w || g.coin();
  return with_memory(g, op, field, imm, true, true, operand16, std::uint8_t((w ? 8 : 0) | g.below(2) << 2), rex);
}

// Every offset in the instruction where a prevented opcode hides, reading
// on into the bytes after it, as the runner finds them.
std::vector<std::size_t> entries_of(const std::vector<std::uint8_t>& bytes, std::size_t size) {
  std::vector<std::size_t> entries;
  for (std::size_t at = 0; at < size; ++at)
    if (sim::prevented_opcode(bytes.data(), bytes.size(), at)) entries.push_back(at);
  return entries;
}

// The jump back to case_back, which ends both runs.
std::vector<std::uint8_t> jump_back() {
  std::vector<std::uint8_t> bytes = {0xFF, 0x25, 0, 0, 0, 0};
  put(bytes, reinterpret_cast<std::uintptr_t>(case_back), 8);
  return bytes;
}

struct Outcome {
  Machine machine{};
  int signal = 0;
  std::uint64_t fault_rip = 0;
  std::vector<std::uint8_t> buffer;
};

class DisplaceDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(map_fixed(kCode, kPage), reinterpret_cast<void*>(kCode));
    ASSERT_EQ(map_fixed(kPages, sim::kDisplacedSize), reinterpret_cast<void*>(kPages));
    ASSERT_EQ(map_fixed(kBuffer, kBufferSize), reinterpret_cast<void*>(kBuffer));
    ASSERT_EQ(map_fixed(kRipData, kPage), reinterpret_cast<void*>(kRipData));
    protect(kPages + kPage, sim::kDisplacedDataOffset - kPage, PROT_NONE);
    stack_.resize(1 << 16);
    stack_t alt{};
    alt.ss_sp = stack_.data();
    alt.ss_size = stack_.size();
    ASSERT_EQ(sigaltstack(&alt, &old_stack_), 0);
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE}) ASSERT_EQ(sigaction(s, &action, &old_[s]), 0);
    std::mt19937_64 fill(7);
    pattern_.resize(kBufferSize);
    for (std::uint8_t& b : pattern_) b = std::uint8_t(fill());
  }

  void TearDown() override {
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE}) sigaction(s, &old_[s], nullptr);
    sigaltstack(&old_stack_, nullptr);
    munmap(reinterpret_cast<void*>(kCode), kPage);
    munmap(reinterpret_cast<void*>(kPages), sim::kDisplacedSize);
    munmap(reinterpret_cast<void*>(kBuffer), kBufferSize);
    munmap(reinterpret_cast<void*>(kRipData), kPage);
  }

  Outcome run(const Machine& start, std::uint64_t at) {
    Outcome o;
    std::memcpy(reinterpret_cast<void*>(kBuffer), pattern_.data(), kBufferSize);
    fault_signal = 0;
    if (run_case(&start, &o.machine, at) != 0) o.signal = fault_signal, o.fault_rip = fault_rip;
    o.buffer.assign(reinterpret_cast<std::uint8_t*>(kBuffer), reinterpret_cast<std::uint8_t*>(kBuffer + kBufferSize));
    return o;
  }

  // Displaces the case's instruction at kPatchAt (the copies' page already
  // taken up to a random offset, so that copies land anywhere on it), runs
  // both and answers what differs, "" when nothing does, or nothing when
  // the instruction is not displaced.
  std::optional<std::string> compare(const Case& c, std::size_t taken) {
    const std::vector<std::uint8_t> back = jump_back();
    std::vector<std::uint8_t> instruction = c.bytes;
    instruction.insert(instruction.end(), back.begin(), back.end());
    instruction.resize(std::min<std::size_t>(instruction.size(), 17));
    sim::DisplacedPages pages{kPages, {}, {}, {}};
    pages.code.assign(kPage, 0xCC);
    pages.used.assign(kPage, false);
    std::fill(pages.used.begin(), pages.used.begin() + std::ptrdiff_t(taken), true);
    std::string why;
    std::optional<sim::CodePatch> patch =
        sim::displace(kPatchAt, instruction, entries_of(instruction, c.bytes.size()), pages, why);
    if (!patch) return std::nullopt;
    if (patch->size != c.bytes.size()) return "decoded as " + std::to_string(patch->size) + " bytes";
    behind_prefixes += patch->bytes[0] == 0x3E;
    placed_apart += patch->copy_at != kPages;

    protect(kCode, kPage, PROT_READ | PROT_WRITE);
    auto* code = reinterpret_cast<std::uint8_t*>(kCode);
    std::memset(code, 0xCC, kPage);
    std::memcpy(code + (kOriginalAt - kCode), c.bytes.data(), c.bytes.size());
    std::memcpy(code + (kOriginalAt - kCode) + c.bytes.size(), back.data(), back.size());
    std::memcpy(code + (kPatchAt - kCode), patch->bytes.data(), patch->bytes.size());
    std::memcpy(code + (kPatchAt - kCode) + c.bytes.size(), back.data(), back.size());
    protect(kCode, kPage, PROT_READ | PROT_EXEC);
    protect(kPages, kPage, PROT_READ | PROT_WRITE);
    std::memcpy(reinterpret_cast<void*>(kPages), pages.code.data(), kPage);
    protect(kPages, kPage, PROT_READ | PROT_EXEC);
    const std::uint64_t data_at = kPages + sim::kDisplacedDataOffset;
    protect(data_at, kPage, PROT_READ | PROT_WRITE);
    std::memset(reinterpret_cast<void*>(data_at), 0, kPage);
    std::memcpy(reinterpret_cast<void*>(data_at), pages.data.data(), pages.data.size());
    protect(data_at, kPage, PROT_READ);

    const Outcome original = run(c.start, kOriginalAt);
    const Outcome displaced = run(c.start, kPatchAt);
    std::string diff;
    char line[160];
    if (original.signal || displaced.signal) {
      std::snprintf(line, sizeof line, "signal %d at %#lx, displaced %d at %#lx; ", original.signal,
                    (unsigned long)original.fault_rip, displaced.signal, (unsigned long)displaced.fault_rip);
      diff += line;
    }
    static const char* const names[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                          "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
    for (int r = 0; r < 16; ++r)
      if (original.machine.reg[r] != displaced.machine.reg[r]) {
        std::snprintf(line, sizeof line, "%s %#lx, displaced %#lx; ", names[r],
                      (unsigned long)original.machine.reg[r], (unsigned long)displaced.machine.reg[r]);
        diff += line;
      }
    if ((original.machine.flags ^ displaced.machine.flags) & kArithmeticFlags) {
      std::snprintf(line, sizeof line, "flags %#lx, displaced %#lx; ",
                    (unsigned long)(original.machine.flags & kArithmeticFlags),
                    (unsigned long)(displaced.machine.flags & kArithmeticFlags));
      diff += line;
    }
    for (std::size_t i = 0; i < kBufferSize; ++i)
      if (original.buffer[i] != displaced.buffer[i]) {
        std::snprintf(line, sizeof line, "data at %#lx: %02x, displaced %02x; ", (unsigned long)(kBuffer + i),
                      original.buffer[i], displaced.buffer[i]);
        diff += line;
        break;
      }
    return diff;
  }

  // Runs an instruction relative to rip at kPatchAt, then its patch there
  // (its operand must reach the page after the code, kRipData), and
  // answers what differs, including that page, "" when nothing does, or
  // nothing when it is not displaced.
  std::optional<std::string> compare_in_place(const Case& c) {
    const std::vector<std::uint8_t> back = jump_back();
    std::vector<std::uint8_t> instruction = c.bytes;
    instruction.insert(instruction.end(), back.begin(), back.end());
    instruction.resize(std::min<std::size_t>(instruction.size(), 17));
    sim::DisplacedPages pages{kPages, {}, {}, {}};
    std::string why;
    std::optional<sim::CodePatch> patch =
        sim::displace(kPatchAt, instruction, entries_of(instruction, c.bytes.size()), pages, why);
    if (!patch) return std::nullopt;
    pages.code.resize(kPage, 0xCC);
    auto place = [&](const std::vector<std::uint8_t>& bytes) {
      protect(kCode, kPage, PROT_READ | PROT_WRITE);
      auto* code = reinterpret_cast<std::uint8_t*>(kCode);
      std::memset(code, 0xCC, kPage);
      std::memcpy(code + (kPatchAt - kCode), bytes.data(), bytes.size());
      std::memcpy(code + (kPatchAt - kCode) + c.bytes.size(), back.data(), back.size());
      protect(kCode, kPage, PROT_READ | PROT_EXEC);
    };
    protect(kPages, kPage, PROT_READ | PROT_WRITE);
    std::memcpy(reinterpret_cast<void*>(kPages), pages.code.data(), kPage);
    protect(kPages, kPage, PROT_READ | PROT_EXEC);
    const std::uint64_t data_at = kPages + sim::kDisplacedDataOffset;
    protect(data_at, kPage, PROT_READ | PROT_WRITE);
    std::memset(reinterpret_cast<void*>(data_at), 0, kPage);
    std::memcpy(reinterpret_cast<void*>(data_at), pages.data.data(), pages.data.size());
    protect(data_at, kPage, PROT_READ);
    auto* data = reinterpret_cast<std::uint8_t*>(kRipData);
    std::vector<std::uint8_t> seen[2];
    Outcome outcome[2];
    for (int displaced = 0; displaced < 2; ++displaced) {
      place(displaced ? patch->bytes : c.bytes);
      std::memcpy(data, pattern_.data(), kPage);
      outcome[displaced] = run(c.start, kPatchAt);
      seen[displaced].assign(data, data + kPage);
    }
    std::string diff;
    char line[160];
    if (outcome[0].signal || outcome[1].signal) {
      std::snprintf(line, sizeof line, "signal %d, displaced %d; ", outcome[0].signal, outcome[1].signal);
      diff += line;
    }
    for (int r = 0; r < 16; ++r)
      if (outcome[0].machine.reg[r] != outcome[1].machine.reg[r]) {
        std::snprintf(line, sizeof line, "register %d %#lx, displaced %#lx; ", r,
                      (unsigned long)outcome[0].machine.reg[r], (unsigned long)outcome[1].machine.reg[r]);
        diff += line;
      }
    if ((outcome[0].machine.flags ^ outcome[1].machine.flags) & kArithmeticFlags) diff += "flags; ";
    if (seen[0] != seen[1]) diff += "data; ";
    return diff;
  }

  // Patches with ds prefixes in front of the jump; copies not at the
  // page's start.
  int behind_prefixes = 0, placed_apart = 0;

 private:
  std::vector<std::uint8_t> stack_, pattern_;
  stack_t old_stack_{};
  struct sigaction old_[32] {};
};

TEST_F(DisplaceDiff, CopiesComputeWhatTheOriginalsCompute) {
  const auto started = std::chrono::steady_clock::now();
  Generator g(0x5eed0f01);
  std::map<std::string, std::array<int, 2>> seen;  // form: displaced, refused
  int compared = 0, mismatches = 0;
  for (int i = 0; i < 6000; ++i) {
    const Family family = Family(i % 3);
    std::string form;
    Case c = family == Family::register_immediate ? register_immediate(g, form)
             : family == Family::memory_immediate ? memory_immediate(g, form)
                                                  : memory_address(g, form);
    form = std::string(family_name(family)) + ": " + form;
    const std::size_t taken = g.below(2) ? 0 : g.below(3000);
    std::optional<std::string> diff = compare(c, taken);
    if (HasFatalFailure()) return;
    ++seen[form][diff ? 0 : 1];
    if (!diff) continue;
    ++compared;
    if (!diff->empty() && ++mismatches <= 40)
      ADD_FAILURE() << form << ": " << hex_bytes(c.bytes) << ": " << *diff;
  }
  EXPECT_EQ(mismatches, 0);
  for (const auto& [form, counts] : seen) {
    std::printf("%-50s displaced %4d, refused %4d\n", form.c_str(), counts[0], counts[1]);
    EXPECT_GT(counts[0], 0) << form << " never displaced";
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d cases compared in %.0f ms (%d behind ds prefixes, %d copies not at the page's start)\n", compared,
              ms, behind_prefixes, placed_apart);
  EXPECT_GT(behind_prefixes, 0);
  EXPECT_GT(placed_apart, 0);
}

// Instructions whose operand is relative to rip, with a disp32 that hides
// an SLDT: loads, stores, arithmetic with flags, an immediate after the
// disp32, lea; every register as the other operand.
TEST_F(DisplaceDiff, RelativeToRipComputesWhatTheOriginalsCompute) {
  struct Form {
    const char* name;
    std::vector<std::uint8_t> opcode;  // after the REX prefix
    bool wide;                         // REX.W
    std::vector<std::uint8_t> immediate;
  };
  const Form forms[] = {
      {"lea r64, [rip+d]", {0x8D}, true, {}},         {"mov r32, [rip+d]", {0x8B}, false, {}},
      {"mov [rip+d], r64", {0x89}, true, {}},         {"add [rip+d], r32", {0x01}, false, {}},
      {"sub r64, [rip+d]", {0x2B}, true, {}},         {"movzx r32, byte [rip+d]", {0x0F, 0xB6}, false, {}},
      {"cmp dword [rip+d], 5", {0x83}, false, {0x05}}, {"test [rip+d], r32", {0x85}, false, {}},
  };
  Generator g(0x0f00);
  int compared = 0;
  for (const Form& form : forms)
    for (int reg = 0; reg < 16; ++reg) {
      Case c;
      c.start = g.machine();
      // cmp's register field is its /7.
      const unsigned field = form.immediate.empty() ? unsigned(reg) : 7u;
      c.bytes.push_back(std::uint8_t(0x40 | (form.wide ? 8 : 0) | (field >= 8 ? 4 : 0)));
      c.bytes.insert(c.bytes.end(), form.opcode.begin(), form.opcode.end());
      c.bytes.push_back(std::uint8_t((field & 7) << 3 | 5));
      // 0xf00 to 0xfef: within kRipData from kPatchAt, with room for a
      // qword.
      const std::uint64_t disp = 0xF00 + g.below(0xF0);
      put(c.bytes, disp, 4);
      c.bytes.insert(c.bytes.end(), form.immediate.begin(), form.immediate.end());
      ASSERT_TRUE(sim::prevented_opcode(c.bytes.data(), c.bytes.size(), c.bytes.size() - form.immediate.size() - 3));
      std::optional<std::string> diff = compare_in_place(c);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(diff) << form.name << ": " << hex_bytes(c.bytes) << " not displaced";
      EXPECT_EQ(*diff, "") << form.name << ": " << hex_bytes(c.bytes);
      ++compared;
    }
  std::printf("%d instructions relative to rip compared\n", compared);
}

}  // namespace
