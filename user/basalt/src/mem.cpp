// The memory primitives a freestanding compiler may call on its own (for a
// zero-filled array, a struct copy). String instructions only, so no SSE
// register is ever touched and the compiler cannot turn these loops back
// into calls to themselves.
#include "lib.hpp"

using basalt::u8;
using basalt::usize;

extern "C" {

void* memset(void* dest, int value, usize count) {
  void* d = dest;
  asm volatile("rep stosb" : "+D"(d), "+c"(count) : "a"(value) : "memory");
  return dest;
}

// Overlapping ranges are a caller's bug: memcpy's contract forbids them.
void* memcpy(void* dest, const void* src, usize count) {
  const u8* s = static_cast<const u8*>(src);
  u8* d = static_cast<u8*>(dest);
  if (count != 0 && ((d < s && s - d < long(count)) || (s < d && d - s < long(count))))
    basalt::panic();
  void* dd = d;
  asm volatile("rep movsb" : "+D"(dd), "+S"(s), "+c"(count) : : "memory");
  return dest;
}

void* memmove(void* dest, const void* src, usize count) {
  const u8* s = static_cast<const u8*>(src);
  u8* d = static_cast<u8*>(dest);
  if (d <= s || d >= s + count) {
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(count) : : "memory");
  } else {
    // Copy backwards when the destination starts inside the source.
    d += count - 1;
    s += count - 1;
    asm volatile("std; rep movsb; cld" : "+D"(d), "+S"(s), "+c"(count) : : "memory");
  }
  return dest;
}

int memcmp(const void* a, const void* b, usize count) {
  const u8* x = static_cast<const u8*>(a);
  const u8* y = static_cast<const u8*>(b);
  for (usize i = 0; i < count; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    asm volatile("");  // keep this a plain loop
  }
  return 0;
}

}  // extern "C"
