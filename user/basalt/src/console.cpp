// Console output on stream 1 and the number formats of marker lines.
#include "lib.hpp"

namespace basalt {

namespace {
// Stream number given as the first argument of every write call below.
constexpr u64 CONSOLE = 1;
}

void write(Bytes text) {
  raw_syscall(u64(Call::write), CONSOLE, u64(text.data()), text.size());
}

void write_raw(Bytes bytes) {
  raw_syscall(u64(Call::write), CONSOLE, u64(bytes.data()), bytes.size());
}

void write_u64(u64 value) {
  // The digit loop emits nothing for zero, so zero is written here.
  if (value == 0) {
    write("0"_b);
    return;
  }
  // 20 digits hold 18446744073709551615; filled from the end.
  u8 scratch[20] = {};
  MutBytes digits(scratch);
  u64 position = digits.size();
  while (value != 0) {
    position = checked_sub(position, 1);
    digits[position] = u8(checked_add('0', value % 10));
    value /= 10;
  }
  // For 305, digits 5, 0, 3 land at 19, 18, 17; position ends at 17, and the three-byte slice goes
  // out in one call.
  write(Bytes(digits).slice(position, digits.size() - position));
}

void write_hex8(u8 value) {
  const Bytes table = "0123456789abcdef"_b;
  // High nibble first: 0xA7 gives 'a' then '7'.
  u8 pair[2] = {table[value >> 4], table[value & 0xF]};
  write_raw(Bytes(pair));
}

void write_ipv4(Ipv4 address) {
  for (u64 i = 0; i < 4; ++i) {
    if (i != 0) write("."_b);
    // Octets are written in decimal without leading zeros, each its own call.
    write_u64(Bytes(address.octets)[i]);
  }
}

}  // namespace basalt
