// faultline: a service that dies of a page fault at once, for the supervisor
// to handle. Each start prints "FAULTLINE-START\n" and then reads address
// 0x10 in the unmapped first page; the fault is its normal end, so nothing
// follows the marker and it never calls exit.
#include "lib.hpp"

using namespace basalt;

namespace {

constexpr u64 UNMAPPED_ADDRESS = 0x10;

}  // namespace

extern "C" [[noreturn]] void _start() {
  write("FAULTLINE-START\n"_b);

  // Hidden from the optimiser so a constant small address draws no warning
  // and no assumption; the read itself is one volatile byte load.
  u64 address = UNMAPPED_ADDRESS;
  asm("" : "+r"(address));
  (void)*reinterpret_cast<const volatile u8*>(address);

  // Only a kernel that mapped page 0 gets here: spin, making no call.
  for (;;) asm volatile("");
}
