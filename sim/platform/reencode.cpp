#include "platform/reencode.hpp"

#include <initializer_list>
#include <optional>

namespace sim {

namespace {

std::uint64_t little_endian(const std::uint8_t* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

std::uint64_t sign_extended(std::uint64_t value, std::size_t width) {
  switch (width) {
    case 1: return std::uint64_t(std::int64_t(std::int8_t(value)));
    case 2: return std::uint64_t(std::int64_t(std::int16_t(value)));
    case 4: return std::uint64_t(std::int64_t(std::int32_t(value)));
    default: return value;
  }
}

void put(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}

// What comes before the opcode: an operand-size prefix, then a REX prefix,
// each at most once.
struct Prefixes {
  bool operand16 = false;
  std::uint8_t rex = 0;
  std::size_t opcode_at = 0;
};

std::optional<Prefixes> prefixes(const std::uint8_t* b, std::size_t size) {
  Prefixes p;
  std::size_t at = 0;
  if (at < size && b[at] == 0x66) p.operand16 = true, ++at;
  if (at < size && (b[at] & 0xF0) == 0x40) p.rex = b[at++];
  p.opcode_at = at;
  if (at >= size) return std::nullopt;
  return p;
}

// The prefixes again, for a re-encoding: REX keeps W and R as asked and is
// there exactly when it was (with it, byte registers 4 to 7 are spl..dil;
// without, ah..bh).
void put_prefixes(std::vector<std::uint8_t>& out, const Prefixes& p, std::uint8_t rex_bits) {
  if (p.operand16) out.push_back(0x66);
  if (p.rex) out.push_back(std::uint8_t(0x40 | rex_bits));
}

// A memory operand (not relative to rip): the ModRM byte, a SIB byte, a
// displacement.
struct Address {
  std::uint8_t modrm = 0;
  unsigned mod = 0, field = 0, rm = 0;
  int base = -1, index = -1;  // registers 0 to 15, or none
  std::size_t length = 0;     // ModRM, SIB and displacement
  std::size_t disp_size = 0;  // the displacement ends the operand
};

std::optional<Address> memory_operand(const std::uint8_t* b, std::size_t size, std::uint8_t rex) {
  if (size < 1) return std::nullopt;
  Address a;
  a.modrm = b[0];
  a.mod = a.modrm >> 6, a.field = (a.modrm >> 3) & 7, a.rm = a.modrm & 7;
  if (a.mod == 3 || (a.mod == 0 && a.rm == 5)) return std::nullopt;  // a register, or rip-relative
  a.length = 1;
  if (a.rm == 4) {
    if (size < 2) return std::nullopt;
    const std::uint8_t sib = b[1];
    a.length = 2;
    const bool no_base = a.mod == 0 && (sib & 7) == 5;
    if (!no_base) a.base = int((sib & 7) | (rex & 1) << 3);
    if (((sib >> 3) & 7) != 4 || (rex & 2)) a.index = int(((sib >> 3) & 7) | (rex & 2) << 2);
    if (no_base) a.disp_size = 4;
  } else {
    a.base = int(a.rm | (rex & 1) << 3);
  }
  if (a.mod == 1) a.disp_size = 1;
  if (a.mod == 2) a.disp_size = 4;
  a.length += a.disp_size;
  if (a.length > size) return std::nullopt;
  return a;
}

// The first of rax, rcx, rdx, rbx that is none of `used`.
int free_scratch(std::initializer_list<int> used) {
  for (int scratch = 0; scratch < 4; ++scratch) {
    bool taken = false;
    for (int u : used) taken = taken || u == scratch;
    if (!taken) return scratch;
  }
  return -1;
}

// A move, test or arithmetic of an immediate into a register, with the
// immediate read from memory instead (`head` then disp32 to the constant):
//   b8+r id / REX.W b8+r iq   mov r, imm     ->  8b /r   mov r, [m]
//   c7 /0 id (register)       mov r, imm     ->  8b /r
//   81 /op id (register)      op r, imm      ->  op*8+3  op r, [m]
//   op*8+5 id                 op eax, imm    ->  op*8+3
//   f7 /0 id (register)       test r, imm    ->  85 /r   test [m], r
//   a9 id                     test eax, imm  ->  85 /r
// (op: add, or, adc, sbb, and, sub, xor, cmp). A 32-bit immediate of a
// 64-bit operation is kept sign-extended. Not under an operand-size prefix.
std::optional<Reencoded> immediate_from_constant(const std::uint8_t* b, std::size_t size, const Prefixes& p) {
  if (p.operand16) return std::nullopt;
  std::size_t at = p.opcode_at;
  const bool wide = p.rex & 0x08;
  const std::uint8_t op = b[at++];
  std::uint8_t opcode = 0, reg = 0;
  bool extends = false;  // the register's high bit is REX.B
  if (op >= 0xB8 && op <= 0xBF) {
    opcode = 0x8B, reg = op & 7, extends = true;
  } else if ((op & 0xC7) == 0x05 || op == 0xA9) {
    opcode = op == 0xA9 ? 0x85 : std::uint8_t((op & 0x38) | 3);
  } else if (op == 0xC7 || op == 0x81 || op == 0xF7) {
    if (at >= size) return std::nullopt;
    const std::uint8_t modrm = b[at++];
    const unsigned field = (modrm >> 3) & 7;
    if (modrm >> 6 != 3 || (op != 0x81 && field != 0)) return std::nullopt;
    opcode = op == 0xC7 ? 0x8B : op == 0xF7 ? 0x85 : std::uint8_t(field << 3 | 3);
    reg = modrm & 7, extends = true;
  } else {
    return std::nullopt;
  }
  const std::size_t width = op >= 0xB8 && op <= 0xBF && wide ? 8 : 4;
  if (at + width != size) return std::nullopt;
  Reencoded r;
  r.immediate = little_endian(b + at, width);
  if (wide) r.immediate = sign_extended(r.immediate, width);
  put_prefixes(r.head, p, std::uint8_t((p.rex & 0x08) | (extends && (p.rex & 1) ? 0x04 : 0)));
  r.head.push_back(opcode);
  r.head.push_back(std::uint8_t(reg << 3 | 0x05));  // [rip + disp32]
  return r;
}

// A move, test or arithmetic of an immediate into memory, with the
// immediate in a scratch register the address does not use:
//   c6 /0 ib, c7 /0 iz      mov m, imm    ->  88 /r, 89 /r
//   80 /op ib, 81 /op iz,   op m, imm     ->  op*8, op*8+1 /r
//   83 /op ib
//   f6 /0 ib, f7 /0 iz      test m, imm   ->  84 /r, 85 /r
// The address is kept as written.
std::optional<Reencoded> immediate_in_register(const std::uint8_t* b, std::size_t size, const Prefixes& p) {
  const std::uint8_t op = b[p.opcode_at];
  std::optional<Address> a = memory_operand(b + p.opcode_at + 1, size - p.opcode_at - 1, p.rex);
  if (!a) return std::nullopt;
  const std::size_t z = p.operand16 ? 2 : 4;
  std::uint8_t opcode = 0;
  std::size_t width = z;
  switch (op) {
    case 0xC6: opcode = 0x88, width = 1; break;
    case 0xC7: opcode = 0x89; break;
    case 0x80: opcode = std::uint8_t(a->field << 3), width = 1; break;
    case 0x81: opcode = std::uint8_t(a->field << 3 | 1); break;
    case 0x83: opcode = std::uint8_t(a->field << 3 | 1), width = 1; break;
    case 0xF6: opcode = 0x84, width = 1; break;
    case 0xF7: opcode = 0x85; break;
    default: return std::nullopt;
  }
  if ((op == 0xC6 || op == 0xC7 || op == 0xF6 || op == 0xF7) && a->field != 0) return std::nullopt;
  const std::size_t address_at = p.opcode_at + 1;
  if (address_at + a->length + width != size) return std::nullopt;
  Reencoded r;
  r.scratch = free_scratch({a->base, a->index});
  r.immediate = sign_extended(little_endian(b + address_at + a->length, width), width);
  put_prefixes(r.head, p, p.rex & 0x0B);  // W, X, B as they were; the scratch needs no R
  r.head.push_back(opcode);
  r.head.push_back(std::uint8_t((a->modrm & 0xC7) | r.scratch << 3));
  r.head.insert(r.head.end(), b + address_at + 1, b + address_at + a->length);
  return r;
}

// Instructions whose memory operand may be taken through a register: their
// opcode bytes, whether the ModRM field names a register (or extends the
// opcode), and the size of their immediate (z: 2 or 4 by operand size), or
// nothing for any other. None uses a register implicitly.
struct MemoryForm {
  std::size_t opcode_size = 1;
  bool field_is_register = true;
  std::size_t immediate = 0;
};

std::optional<MemoryForm> memory_form(const std::uint8_t* op, std::size_t size, const Prefixes& p) {
  const std::size_t z = p.operand16 ? 2 : 4;
  if (size < 2) return std::nullopt;
  if (op[0] == 0x0F) {
    const std::uint8_t two = op[1];
    if ((two >= 0x40 && two <= 0x4F) || two == 0xAF || two == 0xB6 || two == 0xB7 || two == 0xBE || two == 0xBF)
      return MemoryForm{2, true, 0};  // cmovcc, imul, movzx, movsx
    if (two >= 0x90 && two <= 0x9F) return MemoryForm{2, false, 0};  // setcc
    return std::nullopt;
  }
  const std::uint8_t o = op[0];
  const unsigned field = (op[1] >> 3) & 7;
  if (o < 0x40 && (o & 7) < 4) return MemoryForm{1, true, 0};  // add, or, adc, sbb, and, sub, xor, cmp
  switch (o) {
    case 0x63: case 0x84: case 0x85: case 0x86: case 0x87:
    case 0x88: case 0x89: case 0x8A: case 0x8B: case 0x8D: return MemoryForm{1, true, 0};
    case 0x69: return MemoryForm{1, true, z};
    case 0x6B: return MemoryForm{1, true, 1};
    case 0x80: case 0x83: return MemoryForm{1, false, 1};
    case 0x81: return MemoryForm{1, false, z};
    case 0xC0: case 0xC1: if (field != 6) return MemoryForm{1, false, 1}; break;  // shifts, rotates
    case 0xD0: case 0xD1: if (field != 6) return MemoryForm{1, false, 0}; break;
    case 0xC6: if (field == 0) return MemoryForm{1, false, 1}; break;
    case 0xC7: if (field == 0) return MemoryForm{1, false, z}; break;
    case 0xF6: if (field <= 3) return MemoryForm{1, false, field <= 1 ? 1u : 0u}; break;  // test, not, neg
    case 0xF7: if (field <= 3) return MemoryForm{1, false, field <= 1 ? z : 0}; break;
    case 0xFE: case 0xFF: if (field <= 1) return MemoryForm{1, false, 0}; break;  // inc, dec
    default: break;
  }
  return std::nullopt;
}

// An instruction with a 32-bit displacement, with its address taken
// through a scratch register instead: `lea scratch, [address - delta]`,
// then the instruction on [scratch + delta]. The deltas move the hidden
// opcode's bytes out of both displacements.
std::vector<Reencoded> address_in_register(const std::uint8_t* b, std::size_t size, const Prefixes& p) {
  std::optional<MemoryForm> form = memory_form(b + p.opcode_at, size - p.opcode_at, p);
  if (!form) return {};
  const std::size_t address_at = p.opcode_at + form->opcode_size;
  std::optional<Address> a = memory_operand(b + address_at, size - address_at, p.rex);
  if (!a || a->disp_size != 4 || address_at + a->length + form->immediate != size) return {};
  int reg = -1, low = -1;
  if (form->field_is_register) {
    reg = int(a->field | (p.rex & 4) << 1);
    if (!p.rex) low = int(a->field & 3);  // ah..bh are rax..rbx too
  }
  const int scratch = free_scratch({a->base, a->index, reg, low});
  if (scratch < 0) return {};
  const std::uint64_t disp = sign_extended(little_endian(b + address_at + a->length - 4, 4), 4);
  std::vector<Reencoded> found;
  for (std::int64_t delta : {0x1000, 0x10000, 0x1000000}) {
    const std::int64_t lowered = std::int64_t(disp) - delta;
    if (lowered < INT32_MIN) continue;
    Reencoded r;
    r.scratch = scratch;
    // lea scratch, [base + index * scale + disp - delta]
    r.set_scratch.push_back(std::uint8_t(0x48 | (p.rex & 0x03)));
    r.set_scratch.push_back(0x8D);
    const bool no_base = a->base < 0;
    r.set_scratch.push_back(std::uint8_t((no_base ? 0x00 : 0x80) | scratch << 3 | a->rm));
    if (a->rm == 4) r.set_scratch.push_back(b[address_at + 1]);
    put(r.set_scratch, std::uint64_t(lowered), 4);
    // The instruction on [scratch + delta].
    put_prefixes(r.head, p, p.rex & 0x0C);
    r.head.insert(r.head.end(), b + p.opcode_at, b + address_at);
    r.head.push_back(std::uint8_t(0x80 | a->field << 3 | scratch));
    put(r.head, std::uint64_t(delta), 4);
    r.head.insert(r.head.end(), b + address_at + a->length, b + size);
    found.push_back(std::move(r));
  }
  return found;
}

}  // namespace

std::vector<Reencoded> reencodings(const std::uint8_t* bytes, std::size_t size) {
  std::optional<Prefixes> p = prefixes(bytes, size);
  if (!p) return {};
  std::vector<Reencoded> found;
  if (std::optional<Reencoded> r = immediate_from_constant(bytes, size, *p)) found.push_back(std::move(*r));
  if (std::optional<Reencoded> r = immediate_in_register(bytes, size, *p)) found.push_back(std::move(*r));
  for (Reencoded& r : address_in_register(bytes, size, *p)) found.push_back(std::move(r));
  return found;
}

}  // namespace sim
