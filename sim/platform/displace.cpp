#include "platform/displace.hpp"

#include "platform/reencode.hpp"
#include "platform/x86.hpp"

#include <capstone/capstone.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace sim {

namespace {

constexpr std::size_t kJumpSize = 5;   // e9 rel32

void put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}

// The rel32 from the end of an instruction at `end` to `to`, if it reaches.
std::optional<std::int32_t> rel32(std::uint64_t end, std::uint64_t to) {
  std::int64_t distance = std::int64_t(to - end);
  if (distance < INT32_MIN || distance > INT32_MAX) return std::nullopt;
  return std::int32_t(distance);
}

bool clean(const std::vector<std::uint8_t>& bytes, std::size_t from) {
  for (std::size_t at = from; at < bytes.size(); ++at)
    if (prevented_opcode(bytes.data(), bytes.size(), at)) return false;
  return true;
}

enum class BranchKind { call, jump, conditional, plain };

struct Decoded {
  BranchKind kind = BranchKind::plain;
  std::size_t size = 0;
  std::uint64_t target = 0;  // of a relative transfer
  std::uint8_t condition = 0;
  // plain: other encodings to copy, tried before the instruction as it is.
  std::vector<Reencoded> reencodings;
  // plain, with an operand relative to rip: where its disp32 starts and the
  // address it reaches, which the copy must reach from where it stands.
  std::size_t rip_disp_at = 0;
  std::uint64_t rip_target = 0;
};

std::optional<Decoded> decode(std::uint64_t address, const std::vector<std::uint8_t>& bytes, std::string& why) {
  csh handle = 0;
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle) != CS_ERR_OK) {
    why = "no disassembler";
    return std::nullopt;
  }
  std::unique_ptr<csh, void (*)(csh*)> closer(&handle, [](csh* h) { cs_close(h); });
  cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  cs_insn* insn = nullptr;
  if (cs_disasm(handle, bytes.data(), bytes.size(), address, 1, &insn) != 1) {
    why = "it does not decode";
    return std::nullopt;
  }
  std::unique_ptr<cs_insn, void (*)(cs_insn*)> freer(insn, [](cs_insn* i) { cs_free(i, 1); });
  Decoded decoded;
  decoded.size = insn->size;
  const std::uint8_t* b = insn->bytes;
  auto target_of = [&] {
    std::int32_t offset;
    std::memcpy(&offset, b + insn->size - 4, 4);
    return address + insn->size + std::uint64_t(std::int64_t(offset));
  };
  if (insn->size < kJumpSize) {
    why = "it is shorter than a jump";
    return std::nullopt;
  }
  if (insn->size == 5 && b[0] == 0xE8) {
    decoded.kind = BranchKind::call;
    decoded.target = target_of();
    return decoded;
  }
  if (insn->size == 5 && b[0] == 0xE9) {
    decoded.kind = BranchKind::jump;
    decoded.target = target_of();
    return decoded;
  }
  if (insn->size == 6 && b[0] == 0x0F && (b[1] & 0xF0) == 0x80) {
    decoded.kind = BranchKind::conditional;
    decoded.condition = b[1] & 0x0F;
    decoded.target = target_of();
    return decoded;
  }
  for (cs_group_type group : {CS_GRP_JUMP, CS_GRP_CALL, CS_GRP_RET, CS_GRP_INT, CS_GRP_IRET, CS_GRP_BRANCH_RELATIVE})
    if (cs_insn_group(handle, insn, group)) {
      why = "it transfers control";
      return std::nullopt;
    }
  const cs_x86& x86 = insn->detail->x86;
  for (std::uint8_t i = 0; i < x86.op_count; ++i)
    if (x86.operands[i].type == X86_OP_MEM &&
        (x86.operands[i].mem.base == X86_REG_RIP || x86.operands[i].mem.index == X86_REG_RIP)) {
      // The copy keeps the instruction and moves its disp32 (always the
      // 32 bits before any immediate) to reach the same address.
      if (x86.operands[i].mem.index == X86_REG_RIP || x86.encoding.disp_size != 4 ||
          x86.encoding.disp_offset == 0 || x86.encoding.disp_offset + 4u > insn->size) {
        why = "its operand is relative to rip";
        return std::nullopt;
      }
      std::int32_t disp;
      std::memcpy(&disp, b + x86.encoding.disp_offset, 4);
      decoded.rip_disp_at = x86.encoding.disp_offset;
      decoded.rip_target = address + insn->size + std::uint64_t(std::int64_t(disp));
      return decoded;
    }
  decoded.reencodings = reencodings(b, insn->size);
  return decoded;
}

}  // namespace

const char* prevented_opcode(const std::uint8_t* bytes, std::size_t size, std::size_t at) {
  if (at + 2 >= size || bytes[at] != 0x0F) return nullptr;
  const unsigned mod = bytes[at + 2] >> 6, reg = (bytes[at + 2] >> 3) & 7;
  if (bytes[at + 1] == 0x00) return reg == 0 ? "SLDT" : reg == 1 ? "STR" : nullptr;
  if (bytes[at + 1] != 0x01) return nullptr;
  if (reg == 4) return "SMSW";
  if (mod == 3) return nullptr;  // 0f 01 c0-cf are other instructions
  return reg == 0 ? "SGDT" : reg == 1 ? "SIDT" : nullptr;
}

std::optional<CodePatch> displace(std::uint64_t address, const std::vector<std::uint8_t>& instruction,
                                  const std::vector<std::size_t>& entries, DisplacedPages& pages, std::string& why) {
  std::optional<Decoded> decoded = decode(address, instruction, why);
  if (!decoded) return std::nullopt;
  const std::uint64_t data_at = pages.code_at + kDisplacedDataOffset;
  if (pages.code.empty()) {
    pages.code.assign(kPage, kInt3);
    pages.used.assign(kPage, false);
  }

  // The patch: p prefixes, the jump, int3 to the instruction's end. A jump
  // into a hidden opcode ends with a general-protection fault when its byte
  // is int3: those from the jump's end on are; the first one before it can
  // be made the jump distance's low byte, by the prefixes in front and by
  // where the copy goes.
  std::size_t prefixes = 0;
  bool low_byte_int3 = false;
  if (!entries.empty()) {
    const std::size_t first = *std::min_element(entries.begin(), entries.end());
    if (first >= 1 && first < kJumpSize && first + kJumpSize - 1 <= decoded->size) {
      prefixes = first - 1;
      low_byte_int3 = true;
    }
  }
  const std::uint64_t jump_end = address + prefixes + kJumpSize;

  // What to copy: each re-encoding, then the instruction as it is (for a
  // transfer, the one way there is).
  std::vector<const Reencoded*> attempts;
  for (const Reencoded& r : decoded->reencodings) attempts.push_back(&r);
  attempts.push_back(nullptr);

  bool crowded = false;  // an attempt found no place or no room for constants
  for (const Reencoded* reencoded : attempts) {
    // The copy for a place in the page (its length does not depend on the
    // place), its constants and the one instruction in it that does the
    // original's work (where a fault in it is the original's).
    std::vector<std::uint64_t> constants;
    std::vector<std::size_t> moving;  // where the disp32 that depend on the place start
    auto build = [&](std::uint64_t slot, std::vector<std::uint8_t>& code, std::uint64_t& standing_in, bool& reaches) {
      code.clear();
      constants.clear();
      moving.clear();
      standing_in = 0;
      reaches = true;
      auto here = [&] { return slot + code.size(); };
      // A rip-relative disp32 that ends the bytes so far, to `to`.
      auto disp_to = [&](std::uint64_t to) {
        std::optional<std::int32_t> offset = rel32(here() + 4, to);
        reaches = reaches && offset;
        moving.push_back(code.size());
        put(code, std::uint32_t(offset.value_or(0)), 4);
      };
      auto constant = [&](std::uint64_t value) {
        constants.push_back(value);
        return data_at + pages.data.size() + 8 * (constants.size() - 1);
      };
      // An indirect jump or push through a constant on the data page.
      auto through = [&](std::uint8_t modrm, std::uint64_t value) {
        code.push_back(0xFF);
        code.push_back(modrm);
        disp_to(constant(value));
      };
      const std::uint64_t after = address + decoded->size;
      switch (decoded->kind) {
        case BranchKind::call:
          standing_in = here();  // the push: a full stack faults there
          through(0x35, after);  // push qword [rip + to the return address]
          through(0x25, decoded->target);  // jmp qword [rip + to the target]
          break;
        case BranchKind::jump: through(0x25, decoded->target); break;
        case BranchKind::conditional:
          code.push_back(std::uint8_t(0x70 | decoded->condition));  // jcc over the next jump
          code.push_back(6);
          through(0x25, after);
          through(0x25, decoded->target);
          break;
        case BranchKind::plain:
          if (!reencoded) {
            standing_in = here();
            const std::size_t start = code.size();
            code.insert(code.end(), instruction.begin(), instruction.begin() + std::ptrdiff_t(decoded->size));
            if (decoded->rip_disp_at) {
              std::optional<std::int32_t> offset = rel32(slot + start + decoded->size, decoded->rip_target);
              reaches = reaches && offset;
              moving.push_back(start + decoded->rip_disp_at);
              const std::uint32_t value = std::uint32_t(offset.value_or(0));
              std::memcpy(code.data() + start + decoded->rip_disp_at, &value, 4);
            }
          } else if (reencoded->scratch < 0) {
            standing_in = here();
            code.insert(code.end(), reencoded->head.begin(), reencoded->head.end());
            disp_to(constant(reencoded->immediate));
          } else {
            // The scratch register saved on the scratch page meanwhile;
            // moves and lea leave the flags alone.
            auto move = [&](std::uint8_t opcode, std::uint64_t to) {
              code.push_back(0x48);
              code.push_back(opcode);
              code.push_back(std::uint8_t(reencoded->scratch << 3 | 0x05));
              disp_to(to);
            };
            const std::uint64_t save = pages.code_at + kDisplacedScratchOffset;
            move(0x89, save);  // mov [save], scratch
            if (reencoded->set_scratch.empty())
              move(0x8B, constant(reencoded->immediate));  // mov scratch, [constant]
            else
              code.insert(code.end(), reencoded->set_scratch.begin(), reencoded->set_scratch.end());
            standing_in = here();
            code.insert(code.end(), reencoded->head.begin(), reencoded->head.end());
            move(0x8B, save);  // mov scratch, [save]
          }
          through(0x25, after);
          break;
      }
      code.push_back(kInt3);
    };

    std::vector<std::uint8_t> code;
    std::uint64_t standing_in = 0;
    bool reaches = true;
    build(pages.code_at, code, standing_in, reaches);
    const std::size_t length = code.size();
    if (pages.data.size() + 8 * constants.size() > kPage) {
      crowded = true;
      continue;
    }
    // An opcode in bytes that do not depend on the place is there wherever
    // the copy goes: no place is worth trying.
    std::vector<bool> moves(length + 2, false);
    for (std::size_t at : moving)
      std::fill(moves.begin() + std::ptrdiff_t(at), moves.begin() + std::ptrdiff_t(at + 4), true);
    bool fixed = false;
    for (std::size_t at = 0; at < length && !fixed; ++at)
      fixed = prevented_opcode(code.data(), length, at) && !moves[at] && !moves[at + 1] && !moves[at + 2];
    if (fixed) continue;
    bool placed = false;
    // Places in the page: with the low byte to make int3, only those that
    // give it (elsewhere a jump into the hidden opcode would run the
    // distance's bytes, not fault); without, any place; first fit. Every
    // copy ends in int3 and free bytes are int3, so no opcode runs across
    // copies.
    const std::uint64_t first = low_byte_int3 ? (kInt3 + jump_end - pages.code_at) & 0xFF : 0;
    const std::uint64_t step = low_byte_int3 ? 256 : 1;
    for (std::uint64_t at = first; at + length <= kPage; at += step) {
      bool free = true;
      for (std::size_t i = 0; i < length && free; ++i) free = !pages.used[at + i];
      if (!free) continue;
      placed = true;
      const std::uint64_t slot = pages.code_at + at;
      build(slot, code, standing_in, reaches);
      std::optional<std::int32_t> jump = rel32(jump_end, slot);
      if (!reaches || !jump) {
        why = "the runner's page lies out of its reach";
        return std::nullopt;
      }
      CodePatch patch;
      patch.address = address;
      patch.bytes.assign(prefixes, 0x3E);  // ds: no effect on a jump
      patch.bytes.push_back(0xE9);
      put(patch.bytes, std::uint32_t(*jump), 4);
      patch.bytes.resize(decoded->size, kInt3);
      // The patch with the bytes after it, which a hidden opcode's ModRM
      // may reach into, and the copy.
      std::vector<std::uint8_t> seen = patch.bytes;
      for (std::size_t i = decoded->size; i < instruction.size() && i < decoded->size + 2; ++i)
        seen.push_back(instruction[i]);
      if (!clean(seen, 0) || !clean(code, 0)) continue;
      std::copy(code.begin(), code.end(), pages.code.begin() + std::ptrdiff_t(at));
      std::fill(pages.used.begin() + std::ptrdiff_t(at), pages.used.begin() + std::ptrdiff_t(at + length), true);
      for (std::uint64_t value : constants) put(pages.data, value, 8);
      patch.original = instruction;
      patch.size = decoded->size;
      patch.copy_at = slot;
      patch.standing_in = standing_in;
      return patch;
    }
    crowded = crowded || !placed;
  }
  why = crowded ? "too many instructions hide one" : "its copy would hide one again";
  return std::nullopt;
}

}  // namespace sim
